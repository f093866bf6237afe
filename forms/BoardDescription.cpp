/*
 * Turns what is known of a device into display text. FactsOf gathers the listed fields;
 * DescribeBoard finds the kind by the IDs and fills in one text per line, with separate wording
 * for an empty serial or port. Between the two calls a caller may replace single facts, as the
 * window does for the open board.
 */
#include "BoardDescription.h"

#include "BoardKind.h"
#include "HexText.h"
#include "HidApi.h"
#include "RelaySequence.h"
#include "WideText.h"

TBoardFacts FactsOf(const THidDeviceInfo& info, const std::string& port)
{
    // Filled by position, so the order must match TBoardFacts: swapped IDs would still compile.
    // Product stays wide because KindRelayCount takes it so.
    return {info.VendorId, info.ProductId, info.Product, WideToUtf8(info.SerialNumber), port};
}

QString DescribeBoard(const TBoardFacts& facts, const TTextLookup& text)
{
    const QString ids =
        QString::fromStdString(DeviceIdToText(facts.VendorId) + ':' + DeviceIdToText(facts.ProductId));
    const TBoardKind* kind = KindForIds(facts.VendorId, facts.ProductId);
    QString kindLine;
    // Stands for a device of no known kind; a known kind replaces it below.
    int relays = kRelayCount;
    if (kind) {
        QString name = QString::fromLatin1(kind->Name);
        if (!facts.Product.empty())
            name += QStringLiteral(" (") + QString::fromStdString(WideToUtf8(facts.Product)) + u')';
        kindLine = FillIn(text(QStringLiteral("$BoardKind"), QStringLiteral("类型：%1")), {name});
        relays = KindRelayCount(*kind, facts.Product);
    } else {
        // A device of no known kind is driven as the designed board.
        kindLine = FillIn(
            text(QStringLiteral("$BoardKindUnknown"), QStringLiteral("类型：未知（ID %1），按 %2 驱动")),
            {ids, QString::fromLatin1(kFrame5131Kind.Name)});
    }
    const QString serialLine =
        facts.Serial.empty() ? text(QStringLiteral("$BoardNoSerial"), QStringLiteral("序列号：无"))
                             : FillIn(text(QStringLiteral("$BoardSerial"), QStringLiteral("序列号：%1")),
                                      {QString::fromStdString(facts.Serial)});
    const QString portLine = facts.Port.empty()
                                 ? text(QStringLiteral("$BoardNoPort"), QStringLiteral("USB 端口：无"))
                                 : FillIn(text(QStringLiteral("$BoardPort"), QStringLiteral("USB 端口：%1")),
                                          {QString::fromStdString(facts.Port)});
    const QString relayLine = FillIn(text(QStringLiteral("$BoardRelays"), QStringLiteral("继电器数：%1")),
                                     {QString::number(relays)});
    // A missing serial or port still fills its line, and no newline follows the last.
    return kindLine + u'\n' + serialLine + u'\n' + portLine + u'\n' + relayLine;
}
