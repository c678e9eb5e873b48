export type Platform = "macos" | "windows" | "linux";

export function detectPlatform(ua: string = navigator.userAgent): Platform {
  if (ua.includes("Mac OS X")) return "macos";
  if (ua.includes("Windows")) return "windows";
  return "linux";
}

export function platform(): Platform {
  return (document.documentElement.getAttribute("data-platform") as Platform | null) ?? detectPlatform();
}
