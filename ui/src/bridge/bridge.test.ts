import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { __resetBridgeForTests, captureToken, inShell, invoke, listen, OutsideShellError, shell } from ".";

function setUrl(url: string) {
  window.history.replaceState(null, "", url);
}

class FakeEventSource {
  static last: FakeEventSource | null = null;
  listeners = new Map<string, Array<(e: MessageEvent) => void>>();
  closed = false;
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  addEventListener(name: string, fn: (e: MessageEvent) => void) {
    const l = this.listeners.get(name) ?? [];
    l.push(fn);
    this.listeners.set(name, l);
  }
  close() {
    this.closed = true;
  }
  fire(name: string, data: string) {
    this.listeners.get(name)?.forEach((fn) => fn(new MessageEvent(name, { data })));
  }
}

const fetchMock = vi.fn();

beforeEach(() => {
  __resetBridgeForTests();
  sessionStorage.clear();
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
  vi.stubGlobal("EventSource", FakeEventSource);
  FakeEventSource.last = null;
});
afterEach(() => {
  vi.unstubAllGlobals();
  setUrl("/");
});

describe("token capture", () => {
  it("takes the token from the fragment, keeps it for a reload and hides it from the address", () => {
    setUrl("/#token=abc123");
    expect(captureToken()).toBe("abc123");
    expect(inShell()).toBe(true);
    expect(window.location.hash).toBe("");
    expect(window.location.href).not.toContain("abc123");

    // A reload: the fragment is gone, the session copy brings the token back.
    __resetBridgeForTests();
    expect(captureToken()).toBe("abc123");
    expect(inShell()).toBe(true);
  });

  it("is outside the window shell without a token, and every call rejects at once", async () => {
    setUrl("/");
    expect(captureToken()).toBeNull();
    expect(inShell()).toBe(false);
    await expect(invoke("login", {})).rejects.toBeInstanceOf(OutsideShellError);
    await expect(listen("device-status", () => undefined)).rejects.toBeInstanceOf(OutsideShellError);
    await expect(shell.app.version()).rejects.toBeInstanceOf(OutsideShellError);
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe("commands", () => {
  beforeEach(() => {
    setUrl("/#token=tok");
    captureToken();
  });

  it("posts the argument object with the token header and resolves with the JSON result", async () => {
    fetchMock.mockResolvedValue(new Response(JSON.stringify({ user_id: "u1" }), { status: 200 }));
    await expect(invoke("get_current_session", { a: 1 })).resolves.toEqual({ user_id: "u1" });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/ipc/get_current_session");
    expect(init.method).toBe("POST");
    expect(init.headers["X-Quillmark-Token"]).toBe("tok");
    expect(JSON.parse(init.body)).toEqual({ a: 1 });
  });

  it("reads an empty 200 answer as null", async () => {
    fetchMock.mockResolvedValue(new Response("", { status: 200 }));
    await expect(invoke("logout")).resolves.toBeNull();
  });

  const appError = { kind: "Auth", code: "auth.invalid_credentials", message: "Invalid email or password" };
  const unknown = { kind: "Internal", code: "internal.unspecified", message: "unknown command: nope" };
  it.each([
    ["an AppError with an error status", 401, JSON.stringify(appError), appError],
    ["the shell's unknown-command object", 404, JSON.stringify(unknown), unknown],
    ["a JSON object without the usual fields", 500, JSON.stringify({ oops: true }), { oops: true }],
  ])("rejects with %s as it is", async (_label, status, body, expected) => {
    fetchMock.mockResolvedValue(new Response(body, { status }));
    await expect(invoke("login", {})).rejects.toEqual(expected);
  });

  it.each([
    ["a non-JSON error body", new Response("<html>bad gateway</html>", { status: 502 }), /answered 502/],
    ["a JSON array error body", new Response("[1]", { status: 400 }), /answered 400/],
    ["an unreadable 200 body", new Response("{not json", { status: 200 }), /unreadable answer/],
  ])("rejects with an ordinary error for %s", async (_label, res, re) => {
    fetchMock.mockResolvedValue(res);
    await expect(invoke("login", {})).rejects.toThrow(re);
  });

  it("turns a transport failure into an ordinary error", async () => {
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    await expect(invoke("login", {})).rejects.toThrow(/Couldn't reach the Quillmark app/);
  });

  it("routes shell operations under /shell and unwraps their answers", async () => {
    fetchMock.mockImplementation(async (url: string) => {
      if (url === "/shell/dialog/open_folder") return new Response(JSON.stringify({ path: null }), { status: 200 });
      if (url === "/shell/app/version") return new Response(JSON.stringify({ version: "1.2.3" }), { status: 200 });
      return new Response("null", { status: 200 });
    });
    await expect(shell.dialog.openFolder({ title: "t" })).resolves.toBeNull();
    await expect(shell.app.version()).resolves.toBe("1.2.3");
    expect(fetchMock.mock.calls.map((c) => c[0])).toEqual(["/shell/dialog/open_folder", "/shell/app/version"]);
  });
});

describe("event subscriptions", () => {
  beforeEach(() => {
    setUrl("/#token=tok");
    captureToken();
    fetchMock.mockResolvedValue(new Response("", { status: 200 }));
  });

  it("presents the token once, then opens one shared stream", async () => {
    const a = vi.fn();
    const b = vi.fn();
    await listen("device-status", a);
    await listen("backup-progress", b);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/ipc/events");
    expect(init.headers["X-Quillmark-Token"]).toBe("tok");
    expect(init.signal.aborted).toBe(true);
    expect(FakeEventSource.last?.url).toBe("/ipc/events");

    FakeEventSource.last!.fire("device-status", JSON.stringify({ state: "ready" }));
    FakeEventSource.last!.fire("backup-progress", JSON.stringify({ percent: 5 }));
    expect(a).toHaveBeenCalledWith({ state: "ready" });
    expect(b).toHaveBeenCalledWith({ percent: 5 });
  });

  it("stops delivering once unsubscribed, and other subscribers keep theirs", async () => {
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await listen("device-status", a);
    await listen("device-status", b);
    stopA();
    stopA();
    FakeEventSource.last!.fire("device-status", "{}");
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledTimes(1);
  });

  it("rejects when the stream is refused and can subscribe again later", async () => {
    fetchMock.mockResolvedValueOnce(new Response("", { status: 403 }));
    await expect(listen("device-status", vi.fn())).rejects.toThrow(/refused/);
    expect(FakeEventSource.last).toBeNull();
    const h = vi.fn();
    await listen("device-status", h);
    FakeEventSource.last!.fire("device-status", "{}");
    expect(h).toHaveBeenCalledTimes(1);
  });

  it("passes a payload that is not JSON on as its text, and a throwing handler does not stop the others", async () => {
    const bad = vi.fn(() => {
      throw new Error("boom");
    });
    const good = vi.fn();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await listen("x", bad);
    await listen("x", good);
    FakeEventSource.last!.fire("x", "plain text");
    expect(good).toHaveBeenCalledWith("plain text");
  });
});
