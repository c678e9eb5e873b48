// The Photos tab: the backup's albums, their photos, and the photos picked for a sync.
// File names and album titles come from the backup and are rendered as text.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { localFileUrl } from "../../bridge";
import { Loader } from "../../components/bits";
import { commands, type AlbumSummary, type AssetSummary } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import { isTooOldText, tooOldText } from "../../lib/friendlyErrors";
import type { Bounds } from "../../lib/dateRange";
import { localNumber, plural } from "../../lib/format";
import { takenAtMs, takenInWindow, type PickedPhoto } from "../../lib/runRequest";
import type { GalleryBreakdown } from "../../lib/newContent";
import { uiLog } from "../../lib/uiLog";

const T = { target: "frontend::sync", component: "PhotosTab" };
const PARALLEL = 5;

export function inRange(a: AssetSummary, b: Bounds): boolean {
  return takenInWindow(a.takenAt, b);
}

export interface GalleryData {
  albums: AlbumSummary[] | null;
  error: string | null;
  assets: Map<string, AssetSummary[]>;
  load: (albumId: string, fresh?: boolean) => Promise<AssetSummary[]>;
}

/** The album list and, in the background, the photos of every album (five at a time, library last). */
export function useGallery(backupPath: string, enabled: boolean): GalleryData {
  const [albums, setAlbums] = useState<AlbumSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [assets, setAssets] = useState<Map<string, AssetSummary[]>>(new Map());
  const gone = useRef(false);
  const inFlight = useRef(new Map<string, Promise<AssetSummary[]>>());

  const load = useCallback(
    (albumId: string, fresh = false): Promise<AssetSummary[]> => {
      const running = inFlight.current.get(albumId);
      if (running && !fresh) return running;
      const p = commands
        .listAlbumAssets(backupPath, albumId)
        .then((list) => {
          const rows = Array.isArray(list) ? list : [];
          if (!gone.current) setAssets((m) => new Map(m).set(albumId, rows));
          return rows;
        })
        .finally(() => inFlight.current.delete(albumId));
      inFlight.current.set(albumId, p);
      return p;
    },
    [backupPath],
  );

  useEffect(() => {
    gone.current = false;
    setAlbums(null);
    setError(null);
    setAssets(new Map());
    if (!enabled || !backupPath) return;
    let stop = false;
    commands
      .listGalleryAlbums(backupPath)
      .then(async (list) => {
        if (stop) return;
        const rows = Array.isArray(list) ? list : [];
        setAlbums(rows);
        const queue = [...rows.filter((a) => a.group !== "library"), ...rows.filter((a) => a.group === "library")].map((a) => a.albumId);
        const worker = async () => {
          while (!stop && queue.length > 0) {
            const id = queue.shift() as string;
            await load(id).catch((e) => uiLog.warn("list_album_assets failed", { ...T, error: e, albumId: id }));
          }
        };
        await Promise.all(Array.from({ length: PARALLEL }, worker));
      })
      .catch((e) => {
        if (stop) return;
        uiLog.warn("list_gallery_albums failed", { ...T, error: e });
        // A library too old to read is said to be so, not taken for a path to check.
        const why = errorText(e, "");
        setError(isTooOldText(why) ? tooOldText(why) : "Could not load photos for this album. Check the backup path and try again.");
        setAlbums([]);
      });
    return () => {
      stop = true;
      gone.current = true;
    };
  }, [backupPath, enabled, load]);

  return { albums, error, assets, load };
}

const GROUPS: Array<[string, string]> = [
  ["library", "Library"],
  ["mediaTypes", "Media Types"],
  ["albums", "Albums"],
  ["memories", "Memories"],
  ["events", "Events"],
];

const KIND_LABEL: Record<string, string> = { photo: "photos", livePhoto: "Live Photos", screenshot: "screenshots", panorama: "panoramas" };

export interface PhotosTabProps {
  gallery: GalleryData;
  /** The library is too old to read: what the person reads in place of its albums. */
  tooOld?: string | null;
  breakdown: GalleryBreakdown | null;
  bounds: Bounds;
  rangeSet: boolean;
  /** The picked photos inside the window: the ones a run sends. */
  picked: Map<string, PickedPhoto>;
  setPicked: (photos: AssetSummary[], on: boolean) => void;
  /** Photos that can be picked: the library's count (in the range, with one). */
  total: number;
}

type Tri = "none" | "some" | "all";

export function PhotosTab(p: PhotosTabProps) {
  const [folder, setFolder] = useState<AlbumSummary | null>(null);
  const [open, setOpen] = useState<AlbumSummary | null>(null);
  const [tip, setTip] = useState(false);
  const { albums, assets } = p.gallery;

  const selectable = useCallback((id: string) => (assets.get(id) ?? []).filter((a) => !a.alreadySynced && inRange(a, p.bounds)), [assets, p.bounds]);
  const inRangeCount = useCallback((id: string) => (assets.get(id) ?? []).filter((a) => inRange(a, p.bounds)).length, [assets, p.bounds]);
  const childCount = (id: string) => (albums ?? []).filter((a) => a.parentId === id).length;

  const toggleAlbum = async (a: AlbumSummary, state: Tri) => {
    let rows = assets.get(a.albumId);
    if (!rows) {
      try {
        rows = await p.gallery.load(a.albumId);
      } catch (e) {
        uiLog.warn("list_album_assets failed", { ...T, error: e });
        return;
      }
    }
    p.setPicked(
      rows.filter((x) => !x.alreadySynced && inRange(x, p.bounds)),
      state !== "all",
    );
  };

  if (p.tooOld)
    return (
      <div className="photos-tab" data-testid="photos-tab">
        <p className="muted empty" role="note" data-testid="too-old">
          {p.tooOld}
        </p>
      </div>
    );
  if (open) return <AlbumView album={open} {...p} onBack={() => setOpen(null)} />;
  if (albums === null)
    return (
      <div className="centred-card">
        <Loader label="READING YOUR PHOTOS…" />
      </div>
    );

  const visible = albums.filter((a) => (folder ? a.parentId === folder.albumId : a.parentId === null || !albums.some((x) => x.albumId === a.parentId)));
  // With a range, albums known to have no photo in it are hidden.
  const shown = p.rangeSet ? visible.filter((a) => !assets.has(a.albumId) || inRangeCount(a.albumId) > 0) : visible;
  const b = p.breakdown;

  return (
    <div className="photos-tab" data-testid="photos-tab">
      <div className="row between wrap gap">
        <div className="caption">
          {b ? `${localNumber(b.device)} on device` : ""}
          {b && b.icloud > 0 && (
            <>
              {` · ${localNumber(b.icloud)} in iCloud (not in backup) `}
              <span className="popover-anchor">
                <button type="button" className="icon-btn small" aria-label="These photos live only in iCloud" aria-expanded={tip} onClick={() => setTip((t) => !t)}>
                  i
                </button>
                {tip && (
                  <span className="popover" role="note">
                    <strong>These photos live only in iCloud</strong>
                    <span>A backup can only include photos stored on the iPhone itself, so these are skipped. To braid them, download them to the device first:</span>
                    <ol>
                      <li>On the iPhone, open Settings → Photos.</li>
                      <li>Choose Download and Keep Originals (not “Optimize iPhone Storage”).</li>
                      <li>Leave it on Wi‑Fi and charging until the download finishes — it needs enough free space for every photo.</li>
                      <li>Come back here and take a new backup.</li>
                    </ol>
                  </span>
                )}
              </span>
            </>
          )}
        </div>
        <div className="caption">
          <div>{p.picked.size > 0 ? `${localNumber(p.picked.size)} photos selected` : "Open an album to select photos"}</div>
          <div data-testid="photos-selected">{`${localNumber(p.picked.size)} of ${localNumber(p.total)} selected · ${shown.length} ${plural(shown.length, "album", "albums")}`}</div>
        </div>
      </div>
      {p.gallery.error && <p className="field-error">{p.gallery.error}</p>}
      {folder && (
        <button type="button" className="link-btn" onClick={() => setFolder(null)}>
          ‹ Back
        </button>
      )}
      {albums.length === 0 ? (
        p.gallery.error ? null : <p className="muted empty">No photos found in this backup</p>
      ) : shown.length === 0 ? (
        <p className="muted empty">No photos were taken in this date range. Widen the range to see your albums.</p>
      ) : (
        GROUPS.map(([g, label]) => {
          const inGroup = shown.filter((a) => a.group === g);
          if (inGroup.length === 0) return null;
          return (
            <section key={g} className="album-group">
              <h3 className="eyebrow">{folder && g === "albums" ? "In this folder" : label}</h3>
              <div className="album-grid">
                {inGroup.map((a) => {
                  const rows = assets.get(a.albumId);
                  const allSynced = rows !== undefined && rows.length > 0 && rows.every((x) => x.alreadySynced);
                  const sel = selectable(a.albumId);
                  const pickedHere = sel.filter((x) => p.picked.has(x.assetId)).length;
                  const tri: Tri = pickedHere === 0 ? "none" : pickedHere === sel.length ? "all" : "some";
                  const count = p.rangeSet && rows ? `${inRangeCount(a.albumId)} of ${a.assetCount} photos are in this range` : `${localNumber(a.assetCount)} photos`;
                  const kids = childCount(a.albumId);
                  return (
                    <div key={a.albumId} className={`album-tile ${allSynced ? "dimmed" : ""}`} data-testid="album-tile">
                      <button type="button" className="album-cover" onClick={() => (a.isFolder ? setFolder(a) : setOpen(a))} aria-label={`Open ${a.title}`}>
                        {a.coverThumbnailPath ? <img src={localFileUrl(a.coverThumbnailPath)} alt="" loading="lazy" /> : <span className="cover-empty" aria-hidden="true" />}
                      </button>
                      <div className="album-meta">
                        {!allSynced && (
                          <TriBox state={tri} label={`${tri === "all" ? "Deselect" : "Select"} ${a.title}`} onClick={() => void toggleAlbum(a, tri)} />
                        )}
                        <div>
                          <div className="album-title">{a.title}</div>
                          {a.isFolder && <div className="caption">Folder</div>}
                          <div className="caption">
                            {allSynced ? `Synced · All ${localNumber(rows!.length)} photos already saved` : count}
                            {a.isFolder && ` · ${kids} ${plural(kids, "album", "albums")}`}
                          </div>
                        </div>
                      </div>
                    </div>
                  );
                })}
              </div>
            </section>
          );
        })
      )}
    </div>
  );
}

function TriBox({ state, label, onClick }: { state: Tri; label: string; onClick: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = state === "some";
  }, [state]);
  return <input ref={ref} type="checkbox" checked={state === "all"} aria-label={label} onChange={onClick} />;
}

function AlbumView(p: PhotosTabProps & { album: AlbumSummary; onBack: () => void }) {
  const [rows, setRows] = useState<AssetSummary[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [kind, setKind] = useState<string>("all");
  const [oldestFirst, setOldestFirst] = useState(false);
  const [preview, setPreview] = useState<number | null>(null);
  const lastClicked = useRef<number | null>(null);

  useEffect(() => {
    let gone = false;
    p.gallery
      .load(p.album.albumId, true)
      .then((r) => !gone && setRows(r))
      .catch((e) => {
        uiLog.warn("list_album_assets failed", { ...T, error: e });
        if (!gone) setFailed(true);
      });
    return () => {
      gone = true;
    };
    // Fetched afresh each time the album opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.album.albumId]);

  const inWindow = useMemo(() => (rows ?? []).filter((a) => inRange(a, p.bounds)), [rows, p.bounds]);
  const kinds = useMemo(() => Array.from(new Set(inWindow.map((a) => a.mediaKind))), [inWindow]);
  const list = useMemo(() => {
    const k = kind === "all" ? inWindow : inWindow.filter((a) => a.mediaKind === kind);
    return oldestFirst ? [...k].reverse() : k;
  }, [inWindow, kind, oldestFirst]);
  const selectable = list.filter((a) => !a.alreadySynced);
  const allPicked = selectable.length > 0 && selectable.every((a) => p.picked.has(a.assetId));
  const unavailable = p.album.unavailableCount ?? 0;

  const click = (i: number, shift: boolean) => {
    const a = list[i];
    if (a.alreadySynced) return;
    const on = !p.picked.has(a.assetId);
    if (shift && lastClicked.current !== null) {
      const [from, to] = [Math.min(lastClicked.current, i), Math.max(lastClicked.current, i)];
      p.setPicked(
        list.slice(from, to + 1).filter((x) => !x.alreadySynced),
        on,
      );
    } else p.setPicked([a], on);
    lastClicked.current = i;
  };

  return (
    <div className="album-view" data-testid="album-view">
      <div className="row between wrap gap">
        <div className="row gap">
          <button type="button" className="link-btn" onClick={p.onBack}>
            ‹ Back
          </button>
          <h3 className="heading">{p.album.title}</h3>
        </div>
        <div className="row gap">
          {kinds.length >= 2 && (
            <select aria-label="Kind of photo" value={kind} onChange={(e) => setKind(e.target.value)}>
              <option value="all">All</option>
              {kinds.map((k) => (
                <option key={k} value={k}>
                  {KIND_LABEL[k] ?? k}
                </option>
              ))}
            </select>
          )}
          <select aria-label="Order" value={oldestFirst ? "oldest" : "newest"} onChange={(e) => setOldestFirst(e.target.value === "oldest")}>
            <option value="newest">Newest first</option>
            <option value="oldest">Oldest first</option>
          </select>
          <button
            type="button"
            className="btn btn-small"
            disabled={selectable.length === 0}
            onClick={() => p.setPicked(selectable, !allPicked)}
          >
            {allPicked ? "Deselect all" : "Select all"}
          </button>
          <span className="caption">{`${selectable.filter((a) => p.picked.has(a.assetId)).length} of ${selectable.length} selectable`}</span>
        </div>
      </div>
      {unavailable > 0 && (
        <p className="caption">{`${unavailable} more photo${unavailable === 1 ? " is" : "s are"} only in iCloud, not in this backup — ${unavailable === 1 ? "it" : "they"} can’t be synced.`}</p>
      )}
      {failed ? (
        <p className="field-error">Could not load photos for this album. Check the backup path and try again.</p>
      ) : rows === null ? (
        <Loader label="LOADING PHOTOS…" />
      ) : list.length === 0 ? (
        <p className="muted empty">
          {rows.length === 0 ? "No photos found in this album." : inWindow.length === 0 ? "No photos in this album were taken in the selected date range." : `No ${KIND_LABEL[kind] ?? kind} in this album.`}
          {kind !== "all" && inWindow.length > 0 && (
            <button type="button" className="link-btn" onClick={() => setKind("all")}>
              Show all
            </button>
          )}
        </p>
      ) : (
        <div className="photo-grid">
          {list.map((a, i) => {
            const picked = p.picked.has(a.assetId);
            return (
              <div key={a.assetId} className={`photo ${a.alreadySynced ? "dimmed" : ""} ${picked ? "photo-picked" : ""}`} title={a.alreadySynced ? "Already synced to your archive" : a.filename}>
                <button type="button" className="photo-pick" aria-pressed={picked} aria-label={a.filename} disabled={a.alreadySynced} onClick={(e) => click(i, e.shiftKey)}>
                  {a.thumbnailPath ? <img src={localFileUrl(a.thumbnailPath)} alt="" loading="lazy" /> : <span className="cover-empty" aria-hidden="true" />}
                  {picked && <span className="tick">✓</span>}
                  <span className="photo-badges">
                    {a.mediaKind === "livePhoto" && <span>LIVE</span>}
                    {a.mediaKind === "panorama" && <span>PANO</span>}
                    {a.burstId && <span>BURST</span>}
                  </span>
                </button>
                <button type="button" className="eye" aria-label={`Preview ${a.filename}`} onClick={() => setPreview(i)}>
                  👁
                </button>
              </div>
            );
          })}
        </div>
      )}
      <p className="caption legend">
        Click to select · Shift-click to select a range · Hover and click the eye to preview · Dimmed = already synced · LIVE / PANO / BURST = Live Photo, panorama, burst shot (the
        still image is synced)
      </p>
      {preview !== null && list[preview] && <Viewer list={list} index={preview} onIndex={setPreview} onClose={() => setPreview(null)} />}
    </div>
  );
}

function Viewer({ list, index, onIndex, onClose }: { list: AssetSummary[]; index: number; onIndex: (i: number) => void; onClose: () => void }) {
  const a = list[index];
  const heic = /\.(heic|heif)$/i.test(a.filename) || /\.(heic|heif)$/i.test(a.resolvedPath);
  const [broken, setBroken] = useState(false);
  useEffect(() => setBroken(false), [index]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
      if (e.key === "ArrowLeft" && index > 0) onIndex(index - 1);
      if (e.key === "ArrowRight" && index < list.length - 1) onIndex(index + 1);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [index, list.length, onClose, onIndex]);
  const thumbOnly = heic || broken;
  const d = takenAtMs(a.takenAt);
  return (
    <div className="viewer" role="dialog" aria-modal="true" aria-label={a.filename}>
      <button type="button" className="icon-btn viewer-close" aria-label="Close preview" onClick={onClose}>
        ×
      </button>
      <button type="button" className="icon-btn viewer-prev" aria-label="Previous photo" disabled={index === 0} onClick={() => onIndex(index - 1)}>
        ‹
      </button>
      <img src={localFileUrl(thumbOnly ? a.thumbnailPath : a.resolvedPath)} alt="" onError={() => setBroken(true)} />
      <button type="button" className="icon-btn viewer-next" aria-label="Next photo" disabled={index === list.length - 1} onClick={() => onIndex(index + 1)}>
        ›
      </button>
      <div className="viewer-caption">
        {a.filename}
        {thumbOnly && " · Preview quality"}
        {d !== null && ` · ${new Date(d).toLocaleString()}`}
      </div>
    </div>
  );
}
