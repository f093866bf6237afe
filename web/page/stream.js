// The daemon's event stream (GET api/events, Server-Sent Events), kept open:
// EventSource reconnects by itself after a network failure; when it gives
// up (the daemon answered with an error while it restarted), a new one is
// made after a pause that doubles up to MAX_PAUSE_MS and starts again at
// MIN_PAUSE_MS once a connection opens.

const MIN_PAUSE_MS = 500;
const MAX_PAUSE_MS = 8000;

// onEvent(object) for every event that is a JSON object; onLink("connecting"
// | "open" | "away") when the connection's state changes.
export function openStream(url, onEvent, onLink) {
  let pause = MIN_PAUSE_MS;
  let source = null;
  let timer = 0;

  function connect() {
    timer = 0;
    source = new EventSource(url);
    source.addEventListener("open", () => {
      pause = MIN_PAUSE_MS;
      onLink("open");
    });
    source.addEventListener("message", (message) => {
      let event;
      try {
        event = JSON.parse(message.data);
      } catch {
        return; // not JSON: nothing the page can show
      }
      if (event && typeof event === "object" && !Array.isArray(event)) onEvent(event);
    });
    source.addEventListener("error", () => {
      onLink("away");
      if (source.readyState === EventSource.CLOSED && !timer) {
        source = null;
        timer = setTimeout(connect, pause);
        pause = Math.min(pause * 2, MAX_PAUSE_MS);
      }
    });
  }

  onLink("connecting");
  connect();
}
