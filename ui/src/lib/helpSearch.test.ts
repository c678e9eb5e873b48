import { describe, expect, it } from "vitest";
import { searchTopics } from "./helpSearch";
import { TOPICS, topicsFor } from "../screens/help/topics";

describe("help search", () => {
  it.each([
    // A word found only in one troubleshooting symptom opens that symptom.
    ["halfway", [["troubleshooting", 2]]],
    ["  PRIVACY ", [["faq", null]]],
    ["sent twice", [["faq", 2]]],
    ["zzzz", []],
  ])("%j", (term, expected) => {
    expect(searchTopics(TOPICS, term as string).map((h) => [h.topic.id, h.open])).toEqual(expected);
  });

  it("every topic is listed without a term", () => {
    expect(searchTopics(TOPICS, "").map((h) => h.topic.id)).toEqual([
      "getting-started",
      "icloud-messages",
      "sync-from-mac",
      "icloud-photos",
      "how-backups-work",
      "selective-chats",
      "reading-stats",
      "troubleshooting",
      "faq",
    ]);
  });

  // Off a Mac, no topic sends the person to what only a Mac has; the topics stay nine.
  it("off a Mac no topic names Finder, iTunes, System Settings or this Mac", () => {
    const linux = topicsFor("linux");
    expect(linux.map((t) => t.id)).toEqual(TOPICS.map((t) => t.id));
    const text = JSON.stringify(linux);
    for (const word of ["Finder", "iTunes", "System Settings", "Full Disk Access", "this Mac"]) expect(text).not.toContain(word);
    expect(linux.find((t) => t.id === "troubleshooting")!.symptoms).toHaveLength(7);
    expect(JSON.stringify(topicsFor("macos"))).toContain("Full Disk Access");
  });
});
