// The help topics: titles, what they are found by, and their content. What only a Mac
// has (its Messages app, Finder, System Settings) is said as such on other computers.
import { platform, type Platform } from "../../lib/platform";
import type { Drawing } from "./PhoneDrawing";

export type Block =
  | { kind: "p"; text: string }
  | { kind: "steps"; items: string[] }
  | { kind: "drawings"; items: Drawing[] }
  | { kind: "link"; topic: string; text: string };

export interface Topic {
  id: string;
  title: string;
  blurb: string;
  icon: string;
  keywords: string[];
  blocks?: Block[];
  symptoms?: Array<{ symptom: string; fix: string }>;
  questions?: Array<{ q: string; a: string }>;
}

const ICLOUD_MESSAGES: Drawing[] = [
  {
    title: "Settings",
    rows: [{ label: "Your name", value: "Apple ID", focus: true }, { label: "Wi‑Fi", value: "Home" }, { label: "Bluetooth", value: "On" }, { label: "General" }, { label: "Photos" }],
    note: "Open Settings and tap your name at the top.",
  },
  {
    title: "Apple ID",
    back: "Settings",
    rows: [{ label: "Personal Information" }, { label: "Sign-In & Security" }, { label: "iCloud", focus: true }, { label: "Family Sharing" }],
    note: "Tap iCloud.",
  },
  {
    title: "iCloud",
    back: "Apple ID",
    rows: [{ label: "Photos", value: "On" }, { label: "iCloud Drive", value: "On" }, { label: "Messages in iCloud", value: "On", focus: true }, { label: "Show All" }],
    note: "Tap Messages in iCloud (under Show All on some versions).",
  },
  {
    title: "Messages in iCloud",
    back: "iCloud",
    rows: [{ label: "Sync this iPhone", toggle: false, focus: true }, { label: "Disable and Download" }],
    note: "Turn off Sync this iPhone and choose Disable and Download Messages. Keep the phone on Wi‑Fi until the download finishes.",
    footer: "Downloading messages…",
  },
];

const ICLOUD_PHOTOS: Drawing[] = [
  {
    title: "Settings",
    rows: [{ label: "General" }, { label: "Camera" }, { label: "Photos", focus: true }, { label: "Messages" }],
    note: "Open Settings and tap Photos.",
  },
  {
    title: "Photos",
    back: "Settings",
    rows: [{ label: "iCloud Photos", toggle: true, focus: true }, { label: "Optimize iPhone Storage", check: true }, { label: "Download and Keep Originals" }],
    note: "Find iCloud Photos. With Optimize iPhone Storage, full photos stay in iCloud and a backup cannot hold them.",
  },
  {
    title: "Photos",
    back: "Settings",
    rows: [{ label: "iCloud Photos", toggle: true }, { label: "Optimize iPhone Storage" }, { label: "Download and Keep Originals", check: true, focus: true }],
    note: "Choose Download and Keep Originals.",
  },
  {
    title: "Photos",
    back: "Settings",
    rows: [{ label: "Library", value: "Downloading", focus: true }, { label: "iCloud Photos", toggle: true }, { label: "Download and Keep Originals", check: true }],
    note: "Keep the iPhone on Wi‑Fi and charging until the library has finished downloading. It needs room for every photo.",
    footer: "Downloading 1,204 items…",
  },
  {
    title: "Photos",
    back: "Settings",
    rows: [{ label: "Library", value: "Up to date", focus: true }, { label: "iCloud Photos", toggle: true }, { label: "Download and Keep Originals", check: true }],
    note: "When it says the library is up to date, come back to Quillmark and take a new backup.",
  },
];

// What holds on a computer that is not a Mac, in place of the Mac's own texts.
const ELSEWHERE = {
  macBlurb: "Syncing from the Messages app needs a Mac; here iMessages come from your iPhone.",
  macBlocks: [
    {
      kind: "p",
      text: "Syncing iMessages straight from the Messages app works only on a Mac, where that app keeps them. On this computer your iMessages come from your iPhone's backup: connect the iPhone, let Quillmark back it up, then pick your chats.",
    },
  ] as Block[],
  passwordFix: "Enter the password that was set for encrypted backups of this iPhone. Quillmark uses it once to turn encryption off.",
  seventhSymptom: {
    symptom: "This computer doesn't see iPhones at all",
    fix: "Make sure usbmuxd (the service that lets this computer talk to iPhones) is installed and running, then unplug the iPhone, plug it back in and press Rescan.",
  },
  withoutPhone: "Not on this computer: everything comes from an iPhone backup. On a Mac, Quillmark can also sync the iMessages stored in its Messages app.",
  whichPhones: "Any iPhone that can be backed up over its cable: Quillmark makes the backup itself.",
};

/** The topics as they read on `p`. */
export function topicsFor(p: Platform): Topic[] {
  if (p === "macos") return MAC_TOPICS;
  return MAC_TOPICS.map((t) => {
    if (t.id === "sync-from-mac") return { ...t, blurb: ELSEWHERE.macBlurb, blocks: ELSEWHERE.macBlocks };
    if (t.id === "troubleshooting")
      return {
        ...t,
        symptoms: t.symptoms!.map((s, i) =>
          s.symptom === "The backup asks for a password" ? { ...s, fix: ELSEWHERE.passwordFix } : i === t.symptoms!.length - 1 ? ELSEWHERE.seventhSymptom : s,
        ),
      };
    if (t.id === "faq")
      return {
        ...t,
        questions: t.questions!.map((q) =>
          q.q === "Does it work without an iPhone?" ? { ...q, a: ELSEWHERE.withoutPhone } : q.q === "Which iPhones work?" ? { ...q, a: ELSEWHERE.whichPhones } : q,
        ),
      };
    return t;
  });
}

/** The topics of the computer the page runs on. */
export function helpTopics(): Topic[] {
  return topicsFor(platform());
}

const MAC_TOPICS: Topic[] = [
  {
    id: "getting-started",
    title: "First-time setup",
    blurb: "Account, iPhone, and your first sync — start here.",
    icon: "★",
    keywords: ["start", "setup", "sign in", "account", "connect", "trust", "cable", "usb", "password", "first"],
    blocks: [
      { kind: "p", text: "You need your Harborvale account, your iPhone with its cable, and a little free space on this computer for the backup." },
      {
        kind: "steps",
        items: [
          "Sign in with your Harborvale e-mail and password.",
          "Plug your iPhone into this computer with its cable and unlock it.",
          "When the iPhone asks whether to trust this computer, tap Trust and enter your passcode.",
          "If your iPhone encrypts its backups, Quillmark asks for the backup password once so it can turn encryption off for its own copy.",
          "Wait for the backup to finish, then pick the chats and photos you want and press Braid.",
        ],
      },
      {
        kind: "p",
        text: "If the iPhone doesn't show up: unlock it, try another cable or port, make sure you tapped Trust, and press Rescan. A phone already paired with another computer may ask to be trusted again.",
      },
      { kind: "link", topic: "troubleshooting", text: "More fixes in Troubleshooting" },
    ],
  },
  {
    id: "icloud-messages",
    title: "Messages stored in iCloud",
    blurb: "Bring iCloud-stored messages back onto the phone.",
    icon: "☁",
    keywords: ["icloud", "messages in icloud", "missing messages", "old messages", "download"],
    blocks: [
      {
        kind: "p",
        text: "With Messages in iCloud turned on, your iPhone may keep only recent conversations and leave older ones in iCloud. A backup holds only what is on the phone, so those older messages are missing from it. Turning Messages in iCloud off downloads them back onto the phone first.",
      },
      { kind: "drawings", items: ICLOUD_MESSAGES },
      { kind: "p", text: "Once the download has finished, take a new backup from the Devices screen. You can turn Messages in iCloud on again after your sync." },
    ],
  },
  {
    id: "sync-from-mac",
    title: "Sync only iMessages from Mac",
    blurb: "Sync your iMessages from this Mac — no iPhone needed.",
    icon: "⌘",
    keywords: ["mac", "messages app", "full disk access", "permission", "chat.db", "without iphone"],
    blocks: [
      { kind: "p", text: "Quillmark can read the Messages already on this Mac. It syncs iMessages and texts the Mac has received; WhatsApp and the photo library need an iPhone backup." },
      {
        kind: "steps",
        items: [
          "Choose Sync only iMessages from Mac.",
          "If Quillmark asks for permission, open System Settings → Privacy & Security → Full Disk Access and turn on Quillmark.",
          "Come back to Quillmark; it looks again on its own. If the notice stays, close Quillmark and open it again.",
        ],
      },
      {
        kind: "p",
        text: "Your Mac downloads a chat's photos only when you open that chat in Messages, and it may not keep older messages. Open the chats you care about and scroll through them, or sync once from your iPhone to fill in what the Mac lacks.",
      },
    ],
  },
  {
    id: "icloud-photos",
    title: "Photos stored in iCloud",
    blurb: "Bring iCloud-stored photos back onto the phone.",
    icon: "▦",
    keywords: ["icloud photos", "optimize", "originals", "missing photos", "photo library"],
    blocks: [
      {
        kind: "p",
        text: "With Optimize iPhone Storage the iPhone keeps small previews and leaves the full photos in iCloud. A backup can only include photos stored on the iPhone itself, so Quillmark counts those as in iCloud and skips them. Download and Keep Originals brings them back.",
      },
      { kind: "drawings", items: ICLOUD_PHOTOS },
    ],
  },
  {
    id: "how-backups-work",
    title: "How backups work",
    blurb: "Fresh local backups, and what to do when photos or attachments are missing.",
    icon: "⟲",
    keywords: ["backup", "folder", "local", "space", "attachments", "incremental"],
    blocks: [
      {
        kind: "p",
        text: "Each sync starts from a fresh local backup of your iPhone, made in the folder you chose in Settings. Later backups of the same phone only add what changed, so they are quicker. The backup stays on this computer; only the chats and photos you pick are uploaded.",
      },
      {
        kind: "p",
        text: "If photos or attachments are missing, they were probably not on the phone when it was backed up — most often because they live in iCloud. Bring them onto the phone and take a new backup.",
      },
      { kind: "link", topic: "icloud-photos", text: "Photos stored in iCloud" },
    ],
  },
  {
    id: "selective-chats",
    title: "Choosing what to sync",
    blurb: "Pick chats, photos, and a date range before you braid.",
    icon: "☑",
    keywords: ["choose", "select", "chats", "date range", "badge", "fully braided", "partially braided", "upload history", "tabs"],
    blocks: [
      { kind: "p", text: "The iMessage, WhatsApp and Photos tabs list what the backup holds. Tick the chats and albums you want; the footer shows what you picked." },
      { kind: "p", text: "The date range limits a sync to part of your history. Custom lets you pick both ends; days already synced for a single chat are greyed in the calendar." },
      {
        kind: "p",
        text: "Fully braided means everything currently in a chat is in Harborvale. Partially braided means some of it is, and there is more to add. Not braided means nothing from the chat is there yet. Upload history shows which periods were synced.",
      },
      { kind: "p", text: "Your picks are remembered while Quillmark is open, so you can come back later and carry on." },
    ],
  },
  {
    id: "reading-stats",
    title: "Understanding your sync results",
    blurb: "What the tiles and banners mean after a sync — your results explained.",
    icon: "◔",
    keywords: ["results", "stats", "statistics", "tiles", "deferred", "duplicates", "pending"],
    blocks: [
      {
        kind: "p",
        text: "Each card shows one source: the messages, chats and media files this run found. Braided means new items reached your archive; No change means everything was already there.",
      },
      {
        kind: "p",
        text: "Media that couldn't be attached is kept on this computer and retried on your next sync. Duplicates are photos saved more than once with the same content; one copy is enough.",
      },
    ],
  },
  {
    id: "troubleshooting",
    title: "Troubleshooting",
    blurb: "Fixes for the most common snags.",
    icon: "✚",
    keywords: ["problem", "error", "fix", "help", "stuck"],
    symptoms: [
      { symptom: "My iPhone isn't detected", fix: "Unlock the phone, use a cable that carries data, try another port, tap Trust This Computer, then press Rescan." },
      { symptom: "The backup asks for a password", fix: "Enter the password you set for encrypted backups in Finder or iTunes. Quillmark uses it once to turn encryption off." },
      { symptom: "The backup stops halfway", fix: "Keep the phone unlocked and plugged in, make sure this computer has free space, and try again. Quillmark reconnects on its own a few times." },
      { symptom: "Photos are missing after a sync", fix: "They are probably only in iCloud. Choose Download and Keep Originals on the iPhone, wait for the download, then take a new backup." },
      { symptom: "Older messages are missing", fix: "Messages in iCloud may keep them off the phone. Turn it off with Disable and Download Messages, then back up again." },
      { symptom: "The sync says the connection was lost", fix: "Nothing already uploaded is lost. Quillmark picks up again when the connection is back, or press Try again." },
      { symptom: "Quillmark can't read Messages on this Mac", fix: "Turn on Full Disk Access for Quillmark in System Settings → Privacy & Security, then open Quillmark again." },
    ],
  },
  {
    id: "faq",
    title: "Common questions",
    blurb: "Privacy, data, devices, and other common questions.",
    icon: "?",
    keywords: ["question", "privacy", "data", "security", "faq"],
    questions: [
      { q: "Where does my backup go?", a: "Into the folder shown in Settings on this computer. It never leaves the computer; only what you pick is uploaded." },
      { q: "What is uploaded?", a: "The chats, media and photos you tick, within the date range you choose." },
      { q: "Is anything sent twice?", a: "No. Your archive keeps one copy of each message and photo, and a new sync only adds what is new." },
      { q: "Can I stop a sync?", a: "Yes. Stop sync keeps everything uploaded so far; the next sync carries on from there." },
      { q: "Do I need to keep the app open?", a: "Yes, while a backup or sync runs. You can use the rest of your computer meanwhile." },
      { q: "Does it work without an iPhone?", a: "On a Mac you can sync the iMessages stored in the Messages app. WhatsApp and photos need an iPhone backup." },
      { q: "Does Quillmark change anything on my iPhone?", a: "No, apart from turning off backup encryption when you allow it. It only reads the backup." },
      { q: "Which iPhones work?", a: "Any iPhone that Finder or Apple Devices can back up." },
      { q: "How long does it take?", a: "The first backup and sync can take a while for a large phone; later ones add only what is new." },
      { q: "Can I remove the local backup?", a: "Yes. Settings lists the phone copies on this computer, each with a Remove button. Your Harborvale archive is unaffected." },
      { q: "What about WhatsApp media?", a: "Photos and files in the chats you pick are uploaded with their messages when the backup holds them." },
      { q: "How do I get support?", a: "Use Export logs below and send the file to our team. It holds diagnostic data only, never your messages or media." },
    ],
  },
];

/** The topics as a Mac shows them (the other computers' differ only where said above). */
export const TOPICS: Topic[] = MAC_TOPICS;
