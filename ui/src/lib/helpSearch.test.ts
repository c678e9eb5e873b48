import { describe, expect, it } from "vitest";
import { searchTopics } from "./helpSearch";
import { TOPICS } from "../screens/help/topics";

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
});
