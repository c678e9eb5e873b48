// Finding help topics by a word.

export interface SearchableTopic {
  title: string;
  keywords: string[];
  symptoms?: Array<{ symptom: string }>;
  questions?: Array<{ q: string }>;
}

export interface TopicHit<T> {
  topic: T;
  /** The symptom or question that matched, to open it; null when the title or keywords did. */
  open: number | null;
}

/** Topics whose title or keywords contain the term, or one of whose symptoms or questions does. */
export function searchTopics<T extends SearchableTopic>(topics: T[], raw: string): Array<TopicHit<T>> {
  const term = raw.trim().toLowerCase();
  if (term === "") return topics.map((topic) => ({ topic, open: null }));
  const out: Array<TopicHit<T>> = [];
  for (const topic of topics) {
    const items = [...(topic.symptoms ?? []).map((s) => s.symptom), ...(topic.questions ?? []).map((q) => q.q)];
    const item = items.findIndex((x) => x.toLowerCase().includes(term));
    if (topic.title.toLowerCase().includes(term) || topic.keywords.some((k) => k.toLowerCase().includes(term))) out.push({ topic, open: item === -1 ? null : item });
    else if (item !== -1) out.push({ topic, open: item });
  }
  return out;
}
