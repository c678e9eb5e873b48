// Upload speed from the run's "sync-throughput" samples.

export interface Sample {
  at: number;
  deltaBytes: number;
  busyMs: number;
  inFlightBytes: number;
}

export const WINDOW_MS = 30_000;
export const STALE_MS = 6_000;
const MIB = 1024 * 1024;

/** Samples younger than the 30-second window. */
export function keepRecent(samples: Sample[], now: number): Sample[] {
  return samples.filter((s) => now - s.at <= WINDOW_MS);
}

/** Drops everything once the newest sample is more than 6 s old. */
export function dropStale(samples: Sample[], now: number): Sample[] {
  const last = samples[samples.length - 1];
  return last && now - last.at > STALE_MS ? [] : samples;
}

export interface Speed {
  mbps: number | null;
  busyMs: number;
  slow: boolean;
}

/**
 * Only time spent on large uploads (at least 1 MiB in flight) counts as busy: small
 * bodies finish before the link is saturated and would make a fast link look slow.
 */
export function speedOf(samples: Sample[]): Speed {
  const busyMs = samples.filter((s) => s.inFlightBytes >= MIB).reduce((a, s) => a + s.busyMs, 0);
  if (busyMs === 0) return { mbps: null, busyMs: 0, slow: false };
  const bytes = samples.reduce((a, s) => a + s.deltaBytes, 0);
  const mbps = ((bytes * 1000) / busyMs) * 8 / 1_000_000;
  return { mbps, busyMs, slow: busyMs >= 20_000 && mbps < 1 };
}

/** "850 Kbps" below 0.1 Mbit/s, else "2.4 Mbps". */
export function speedText(mbps: number): string {
  return mbps < 0.1 ? `${Math.round(mbps * 1000)} Kbps` : `${mbps.toFixed(1)} Mbps`;
}
