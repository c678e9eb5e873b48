import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";

vi.mock("../bridge", async () => (await import("../test/fakeBridge")).bridgeModule);
const { uiLog } = await import("./uiLog");

beforeEach(() => {
  fake.reset();
  fake.answer("log_from_frontend", null);
  vi.restoreAllMocks();
  for (const m of ["debug", "info", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => undefined);
});

describe("uiLog", () => {
  it("prints with the console method of the level and sends the line", () => {
    uiLog.warn("backup initiated", { target: "frontend::backup", component: "BackupProvider", udid: "u1" });
    expect(console.warn).toHaveBeenCalledWith("backup initiated", expect.anything());
    expect(fake.called("log_from_frontend")[0].args).toEqual({
      level: "warn",
      target: "frontend::backup",
      message: "backup initiated",
      fields: { component: "BackupProvider", udid: "u1" },
    });
  });

  it("leaves target and fields out when absent", () => {
    uiLog.info("plain");
    expect(fake.called("log_from_frontend")[0].args).toEqual({ level: "info", message: "plain" });
  });

  it("flattens AppErrors and errors, and drops values JSON cannot carry", () => {
    const err = new TypeError("bad");
    uiLog.error("x", { a: { kind: "Network", code: "net.dns", message: "no host" }, b: err, c: undefined, d: 3 });
    expect(fake.called("log_from_frontend")[0].args.fields).toEqual({ a: "Network: no host", b: "TypeError: bad", d: 3 });
  });

  it("sends nothing for fields that cannot be written, after printing the line", () => {
    const cyc: Record<string, unknown> = {};
    cyc.self = cyc;
    uiLog.info("cycle", { cyc });
    expect(console.info).toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith("logger: fields serialisation failed; dropping IPC");
    expect(fake.called("log_from_frontend")).toHaveLength(0);
  });

  it("prints only, outside the window shell", () => {
    fake.inShell = false;
    uiLog.debug("dev");
    expect(console.debug).toHaveBeenCalledWith("dev");
    expect(fake.calls).toHaveLength(0);
  });

  it("ignores a failing native side", async () => {
    fake.answers.delete("log_from_frontend");
    expect(() => uiLog.info("x")).not.toThrow();
    await Promise.resolve();
  });
});
