import { describe, expect, it } from "vitest";
import { sortChats, type OrderableChat } from "./chatOrder";

const chat = (chatId: string, lastActivity: string | null, messageCount = 0, displayName?: string): OrderableChat => ({ chatId, lastActivity, messageCount, displayName });
const ids = (l: OrderableChat[]) => l.map((c) => c.chatId);

describe("sortChats", () => {
  const chats = [
    chat("a", "2023-01-01T10:00:00Z", 5, "Zoe"),
    chat("b", null, 9, "+44 20 7946 0018"),
    chat("c", "2024-06-01T08:00:00+02:00", 1, "anna 10"),
    chat("d", "not a date", 9, "Anna 9"),
    chat("e", "2023-01-01T10:00:01Z", 3, "12345"),
  ];
  it.each([
    // Newest first; chats without a readable last activity after all the others, in their order.
    ["recent", ["c", "e", "a", "b", "d"]],
    ["count-desc", ["b", "d", "a", "e", "c"]],
    ["count-asc", ["c", "e", "a", "b", "d"]],
    // Names with a letter first, compared without case and with numbers by value.
    ["name", ["d", "c", "a", "b", "e"]],
    ["number-first", ["b", "e", "d", "c", "a"]],
  ] as const)("%s", (order, expected) => {
    expect(ids(sortChats(chats, order, new Map()))).toEqual(expected);
  });

  it("leaves the list it was given as it was", () => {
    const before = ids(chats);
    sortChats(chats, "recent", new Map());
    expect(ids(chats)).toEqual(before);
  });
});
