import { readdirSync, readFileSync, statSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The names of the interface's command list and of the native command table.
function listed(): string[] {
  const text = readFileSync(here("./commands.ts"), "utf8");
  const table = text.slice(text.indexOf("export interface CommandTable"), text.indexOf("export type CommandName"));
  return [...table.matchAll(/^\s{2}(\w+): \[/gm)].map((m) => m[1]).sort();
}
function native(): string[] {
  const text = readFileSync(here("../../../src/dispatcher/commands.cpp"), "utf8");
  const table = text.slice(text.indexOf("command_table()"));
  return [...table.matchAll(/^\s*\{"(\w+)", \{/gm)].map((m) => m[1]).sort();
}

describe("command list", () => {
  it("names exactly the native side's commands", () => {
    const names = listed();
    expect(names.length).toBeGreaterThan(30);
    expect(names).toEqual(native());
  });

  it("is the only place a command name is written", () => {
    const offenders: string[] = [];
    const walk = (dir: string) => {
      for (const entry of readdirSync(dir)) {
        const path = `${dir}/${entry}`;
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(entry) && !/\.test\./.test(entry) && !path.endsWith("lib/commands.ts")) {
          if (/\binvoke(<[^>]*>)?\(\s*"/.test(readFileSync(path, "utf8")) && !path.includes("/bridge/")) offenders.push(path);
        }
      }
    };
    walk(here(".."));
    expect(offenders).toEqual([]);
  });
});
