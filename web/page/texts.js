// The page's texts in its three languages, and the choice among them by the
// browser's preferred languages. %1, %2 … are replaced by the arguments.

const TEXTS = {
  en: {
    docTitle: "Relay boards — relaydesk",
    title: "Relay boards",
    linkConnecting: "Connecting to the daemon…",
    linkLive: "Live",
    linkAway: "Daemon unreachable — reconnecting…",
    noBoards: "No relay boards on this host.",
    kind: "Kind",
    serial: "Serial",
    port: "USB port",
    available: "Available",
    unavailable: "Unavailable",
    unplugged: "Unplugged",
    stale: "Daemon away",
    relay: "Relay %1",
    on: "On",
    off: "Off",
    unknown: "Unknown",
    allOn: "All on",
    allOff: "All off",
    pulseRelay: "Relay",
    pulseLength: "Length (ms)",
    pulse: "Pulse",
    pulseBadLength: "The length is a whole number of milliseconds, 1 or more.",
    lastCommands: "Last commands",
    noCommands: "No commands yet.",
    allRelays: "all relays",
    relayShort: "relay %1",
    action_on: "on",
    action_off: "off",
    action_toggle: "toggle",
    action_pulse: "pulse",
    done: "done",
    failed: "failed: %1",
    unreachable: "The daemon could not be reached.",
    saidState: "%1: relay %2 %3",
    saidUnavailable: "Board %1 is unavailable.",
    saidAvailable: "Board %1 is available again.",
    saidArrived: "Board %1 arrived.",
    saidRemoved: "Board %1 was unplugged.",
    saidAway: "Connection to the daemon lost; reconnecting.",
    saidBack: "Connected to the daemon again.",
    saidFailed: "%1: %2",
  },
  "zh-Hans": {
    docTitle: "继电器板 — relaydesk",
    title: "继电器板",
    linkConnecting: "正在连接守护进程…",
    linkLive: "已连接",
    linkAway: "无法连接守护进程，正在重新连接…",
    noBoards: "此主机上没有继电器板。",
    kind: "类型",
    serial: "序列号",
    port: "USB 端口",
    available: "可用",
    unavailable: "不可用",
    unplugged: "已拔出",
    stale: "守护进程已断开",
    relay: "继电器%1",
    on: "开",
    off: "关",
    unknown: "未知",
    allOn: "全部打开",
    allOff: "全部关闭",
    pulseRelay: "继电器",
    pulseLength: "时长（毫秒）",
    pulse: "脉冲",
    pulseBadLength: "时长须为不小于 1 的整数毫秒。",
    lastCommands: "最近的命令",
    noCommands: "还没有命令。",
    allRelays: "所有继电器",
    relayShort: "继电器%1",
    action_on: "打开",
    action_off: "关闭",
    action_toggle: "切换",
    action_pulse: "脉冲",
    done: "完成",
    failed: "失败：%1",
    unreachable: "无法连接守护进程。",
    saidState: "%1：继电器%2 %3",
    saidUnavailable: "继电器板 %1 不可用。",
    saidAvailable: "继电器板 %1 已恢复可用。",
    saidArrived: "继电器板 %1 已连接。",
    saidRemoved: "继电器板 %1 已拔出。",
    saidAway: "与守护进程的连接已断开，正在重新连接。",
    saidBack: "已重新连接守护进程。",
    saidFailed: "%1：%2",
  },
  "zh-Hant": {
    docTitle: "繼電器板 — relaydesk",
    title: "繼電器板",
    linkConnecting: "正在連接守護程序…",
    linkLive: "已連接",
    linkAway: "無法連接守護程序，正在重新連接…",
    noBoards: "此主機上沒有繼電器板。",
    kind: "類型",
    serial: "序列號",
    port: "USB 端口",
    available: "可用",
    unavailable: "不可用",
    unplugged: "已拔出",
    stale: "守護程序已斷開",
    relay: "繼電器%1",
    on: "開",
    off: "關",
    unknown: "未知",
    allOn: "全部打開",
    allOff: "全部關閉",
    pulseRelay: "繼電器",
    pulseLength: "時長（毫秒）",
    pulse: "脈衝",
    pulseBadLength: "時長須為不小於 1 的整數毫秒。",
    lastCommands: "最近的命令",
    noCommands: "還沒有命令。",
    allRelays: "所有繼電器",
    relayShort: "繼電器%1",
    action_on: "打開",
    action_off: "關閉",
    action_toggle: "切換",
    action_pulse: "脈衝",
    done: "完成",
    failed: "失敗：%1",
    unreachable: "無法連接守護程序。",
    saidState: "%1：繼電器%2 %3",
    saidUnavailable: "繼電器板 %1 不可用。",
    saidAvailable: "繼電器板 %1 已恢復可用。",
    saidArrived: "繼電器板 %1 已連接。",
    saidRemoved: "繼電器板 %1 已拔出。",
    saidAway: "與守護程序的連接已斷開，正在重新連接。",
    saidBack: "已重新連接守護程序。",
    saidFailed: "%1：%2",
  },
};

const TRADITIONAL_REGIONS = new Set(["tw", "hk", "mo"]);

// The language of one tag as the page has it: "zh-Hans", "zh-Hant", "en", or
// null for a language the page has no texts in. A script subtag decides
// before a region (zh-Hant-CN is Traditional); plain "zh" is Simplified.
function languageOfTag(tag) {
  const parts = String(tag).toLowerCase().replace(/_/g, "-").split("-");
  if (parts[0] === "en") return "en";
  if (parts[0] !== "zh") return null;
  if (parts.includes("hant")) return "zh-Hant";
  if (parts.includes("hans")) return "zh-Hans";
  return parts.slice(1).some((p) => TRADITIONAL_REGIONS.has(p)) ? "zh-Hant" : "zh-Hans";
}

// The first of the preferred languages the page has texts in; English when
// it has none of them.
export function chooseLanguage(languages) {
  for (const tag of languages || []) {
    const language = languageOfTag(tag);
    if (language) return language;
  }
  return "en";
}

// A function that gives the text of a key in language, its %N replaced by
// the Nth argument (as text: it is only ever set as textContent).
export function textsFor(language) {
  const table = TEXTS[language] || TEXTS.en;
  return (key, ...args) => {
    const text = table[key] ?? TEXTS.en[key] ?? key;
    return text.replace(/%(\d)/g, (whole, n) => (args[n - 1] === undefined ? whole : String(args[n - 1])));
  };
}
