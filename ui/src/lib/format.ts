// Numbers, sizes and plurals as the screens show them.

/** "1" thing or "2" things. */
export function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

// One formatter for the page's lifetime: `toLocaleString` builds a new one for every
// number, which a table of a few hundred rows pays for on each render.
let grouping: Intl.NumberFormat | null = null;

/** Grouped the user's way ("1,234" or "1.234"). */
export function localNumber(n: number): string {
  grouping ??= new Intl.NumberFormat();
  return grouping.format(n);
}

/** Grouped the US English way ("1,234"). */
export function usNumber(n: number): string {
  return n.toLocaleString("en-US");
}

/** Bytes by 1024: "512 B", "1.5 KB", "15 KB", "2.3 GB" (one decimal below 10). */
export function sizeText(bytes: number): string {
  const units = ["B", "KB", "MB", "GB"];
  let v = Math.max(0, bytes);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  if (u === 0) return `${Math.round(v)} B`;
  return `${v < 10 ? (Math.round(v * 10) / 10).toFixed(1).replace(/\.0$/, "") : Math.round(v)} ${units[u]}`;
}
