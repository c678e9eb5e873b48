// "/help": the guides, a search, and the log export for support.
import { useEffect, useMemo, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { searchTopics } from "../../lib/helpSearch";
import { exportLogs } from "../../lib/logExport";
import { ROUTES } from "../../lib/routes";
import { PhoneDrawing } from "./PhoneDrawing";
import { helpTopics, type Block, type Topic } from "./topics";

function countLabel(t: Topic): string {
  if (t.questions) return `${t.questions.length} questions →`;
  if (t.symptoms) return `${t.symptoms.length} fixes →`;
  return "Open →";
}

function Blocks({ blocks, onTopic }: { blocks: Block[]; onTopic: (id: string) => void }) {
  return (
    <>
      {blocks.map((b, i) => {
        if (b.kind === "p") return <p key={i}>{b.text}</p>;
        if (b.kind === "steps")
          return (
            <ol key={i} className="help-steps">
              {b.items.map((s) => (
                <li key={s}>{s}</li>
              ))}
            </ol>
          );
        if (b.kind === "link")
          return (
            <p key={i}>
              <button type="button" className="link-btn" onClick={() => onTopic(b.topic)}>
                {`${b.text} →`}
              </button>
            </p>
          );
        return (
          <div key={i} className="help-drawings">
            {b.items.map((d, k) => (
              <PhoneDrawing key={k} d={d} step={k + 1} />
            ))}
          </div>
        );
      })}
    </>
  );
}

function TopicCard({ topic, open, openItem, onTopic }: { topic: Topic; open: boolean; openItem: number | null; onTopic: (id: string) => void }) {
  return (
    <details className="card help-topic" open={open} id={`help-${topic.id}`} data-testid={`help-topic-${topic.id}`}>
      <summary>
        <span className="help-icon" aria-hidden="true">
          {topic.icon}
        </span>
        <span className="help-title">
          <strong>{topic.title}</strong>
          <span className="caption">{topic.blurb}</span>
        </span>
        <span className="caption">{countLabel(topic)}</span>
      </summary>
      {topic.blocks && <Blocks blocks={topic.blocks} onTopic={onTopic} />}
      {topic.symptoms?.map((s, i) => (
        <details key={s.symptom} className="help-item" open={openItem === i}>
          <summary>{s.symptom}</summary>
          <p>{s.fix}</p>
        </details>
      ))}
      {topic.questions?.map((q, i) => (
        <details key={q.q} className="help-item" open={openItem === i}>
          <summary>{q.q}</summary>
          <p>{q.a}</p>
        </details>
      ))}
    </details>
  );
}

export function Help() {
  const location = useLocation();
  const navigate = useNavigate();
  const [term, setTerm] = useState("");
  const [exporting, setExporting] = useState(false);
  const fragment = location.hash.replace(/^#/, "");
  const topics = useMemo(helpTopics, []);
  const only = topics.find((t) => t.id === fragment) ?? null;

  useEffect(() => {
    setTerm("");
    if (!only) document.querySelector(".main")?.scrollTo?.({ top: 0 });
    // A fresh route state makes the same link work twice in a row.
  }, [location.hash, location.state, only]);

  // A link to another topic carries a fresh value in the route state.
  const openTopic = (id: string) => navigate(`${ROUTES.help}#${id}`, { state: { at: Date.now() } });
  const hits = searchTopics(topics, term);

  const doExport = async () => {
    setExporting(true);
    try {
      await exportLogs("Help");
    } finally {
      setExporting(false);
    }
  };

  return (
    <div className="page">
      <header className="page-header">
        <div>
          <h1 className="heading">Help</h1>
          <p className="muted">Quick-start guide for using Quillmark.</p>
        </div>
      </header>
      {only ? (
        <>
          <button type="button" className="link-btn" onClick={() => navigate(ROUTES.help)}>
            ‹ All help topics
          </button>
          <TopicCard topic={only} open openItem={null} onTopic={openTopic} />
        </>
      ) : (
        <>
          <h2 className="display">How to use Quillmark.</h2>
          <p className="muted">A short walk through what each part of the app does and how to get the most out of every sync.</p>
          <input className="help-search" type="search" placeholder="Search help..." aria-label="Search help..." value={term} onChange={(e) => setTerm(e.target.value)} />
          {hits.length === 0 ? (
            <p className="muted">{`No help topics match "${term.trim()}". Try a different word, or use the Export logs button below to send us your session.`}</p>
          ) : (
            hits.map((h) => <TopicCard key={`${h.topic.id}-${term}`} topic={h.topic} open openItem={h.open} onTopic={openTopic} />)
          )}
        </>
      )}
      <div className="card">
        <h2 className="heading small-heading">Still stuck?</h2>
        <p className="muted">Export your session logs and send them to our team — that's the fastest path to a fix. The zip contains only diagnostic data, never your messages or media.</p>
        <button type="button" className="btn" disabled={exporting} onClick={() => void doExport()}>
          {exporting ? "Preparing…" : "Export logs"}
        </button>
      </div>
    </div>
  );
}
