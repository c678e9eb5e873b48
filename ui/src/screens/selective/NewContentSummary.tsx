// The short summary of what is new, shown after a backup before the chooser.
import { useEffect, useState } from "react";
import { Loader } from "../../components/bits";
import { localNumber, plural } from "../../lib/format";
import type { SummaryFigures } from "../../lib/newContent";

const LOADER = ["READING YOUR BACKUP…", "COUNTING NEW MESSAGES…", "CHECKING YOUR PHOTOS…"];

export function NewContentSummary({
  figures,
  tooOld = [],
  counting,
  retrying,
  onContinue,
  onRetry,
  onBack,
}: {
  figures: SummaryFigures;
  /** What the person reads about each store too old to read. */
  tooOld?: string[];
  counting: boolean;
  retrying: boolean;
  onContinue: () => void;
  onRetry: () => void;
  onBack: () => void;
}) {
  const [line, setLine] = useState(0);
  const [info, setInfo] = useState(false);
  useEffect(() => {
    if (!counting) return;
    const t = setInterval(() => setLine((i) => (i + 1) % LOADER.length), 1600);
    return () => clearInterval(t);
  }, [counting]);
  const f = figures;
  const media = f.attachmentsNew + f.photosNew;
  const chips: Array<[number, string, boolean]> = [
    [f.imessageNew, plural(f.imessageNew, "iMessage message", "iMessage messages"), false],
    [f.whatsappNew, plural(f.whatsappNew, "WhatsApp message", "WhatsApp messages"), false],
    [media, plural(media, "photo or file", "photos and files"), true],
  ];
  return (
    <div className="card centred-card" data-testid={`summary-${counting ? "counting" : f.state}`}>
      {counting ? (
        <Loader label={LOADER[line]} />
      ) : f.state === "new" ? (
        <>
          <h2 className="display">{`${localNumber(f.total)} new ${plural(f.total, "item", "items")} found`}</h2>
          <div className="row gap wrap centre">
            {chips
              .filter(([n]) => n > 0)
              .map(([n, label, withInfo]) => (
                <span key={label} className="chip chip-gold summary-chip">
                  {`${localNumber(n)} ${label}`}
                  {withInfo && (
                    <span className="popover-anchor">
                      <button type="button" className="icon-btn small" aria-label="What counts as a photo or file" aria-expanded={info} onClick={() => setInfo((o) => !o)}>
                        i
                      </button>
                      {info && (
                        <span className="popover" role="note">
                          <span>Includes photos shared in your iMessage and WhatsApp chats, plus images from your iPhone’s photo gallery.</span>
                          <span>Duplicates aren’t counted: a photo sent in a chat and also saved to your gallery counts once.</span>
                        </span>
                      )}
                    </span>
                  )}
                </span>
              ))}
          </div>
          {f.attachmentsNew > 0 && (
            <p className="caption" data-testid="summary-count-note">
              Some messages sent with a photo or file are counted here with the photos and files only. Your results after the sync count their text as messages too, so
              the numbers there can be higher.
            </p>
          )}
        </>
      ) : f.state === "all_braided" ? (
        <>
          <h2 className="display">Nothing new since your last braid</h2>
          {f.alreadyBraided > 0 && <p className="muted">{`${localNumber(f.alreadyBraided)} ${plural(f.alreadyBraided, "item", "items")} already braided from this backup.`}</p>}
        </>
      ) : f.state === "nothing_found" && tooOld.length > 0 ? (
        <>
          <h2 className="display">Nothing in this backup that Quillmark can read</h2>
          <button type="button" className="btn" onClick={onBack}>
            Back to Discovery
          </button>
        </>
      ) : f.state === "nothing_found" ? (
        <>
          <h2 className="display">No messages or photos found in this backup</h2>
          <p className="muted">Quillmark couldn’t find iMessage, WhatsApp or photo data here. Try another backup, or run a fresh one from your phone.</p>
          <button type="button" className="btn" onClick={onBack}>
            Back to Discovery
          </button>
        </>
      ) : (
        <>
          <h2 className="display">Couldn’t check what’s new right now</h2>
          <button type="button" className="btn" disabled={retrying} onClick={onRetry}>
            {retrying ? "Checking…" : "Retry"}
          </button>
        </>
      )}
      {!counting &&
        tooOld.map((t) => (
          <p key={t} className="muted" role="note" data-testid="too-old">
            {t}
          </p>
        ))}
      <button type="button" className="btn btn-primary" data-tour="selective-continue" onClick={onContinue}>
        {f.state === "new" ? "Choose What to Braid" : "Review Available Threads"}
      </button>
    </div>
  );
}
