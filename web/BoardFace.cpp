/*
 * Writes one board as a single line of JSON, with its strings passed through JsonString.
 */
#include "BoardFace.h"

#include "JsonText.h"

std::string BoardJson(const TWebBoard& board)
{
    std::string states = "[";
    for (std::size_t i = 0; i < board.States.size(); ++i) {
        states += i ? ", " : "";
        // An optional without a value is a state not known and becomes null, so {true, none,
        // false} gives [true, null, false].
        states += board.States[i] ? (*board.States[i] ? "true" : "false") : "null";
    }
    return "{\"id\": " + JsonString(board.Id) + ", \"kind\": " + JsonString(board.Kind) + ", \"relays\": "
           + std::to_string(board.Relays) + ", \"available\": " + (board.Available ? "true" : "false")
           + ", \"present\": " + (board.Present ? "true" : "false") + ", \"states\": " + states
           + "], \"serial\": " + JsonString(board.Serial) + ", \"port\": " + JsonString(board.Port) + "}";
}
