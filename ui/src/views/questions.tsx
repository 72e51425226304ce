// Questions about a recording, answered with the passages they rest on.
import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import type { Citation } from "../commands";
import { Button } from "../components/button";
import { useMounted } from "../components/mounted";
import { citationSecond, citationTime } from "../rules/citations";
import { errorText } from "../rules/errors";
import { keepQuestionDraft, questionDraft } from "../stores/questions";

interface Turn {
  question: string;
  answer: string;
  citations: Citation[];
}

/** A question the service did not answer, and why. */
interface Failed {
  question: string;
  error: string;
}

const MAX_QUESTION = 2000;

function Citations({
  remoteId,
  citations,
  onError,
}: {
  remoteId: string;
  citations: Citation[];
  onError: (text: string) => void;
}) {
  const jump = (start: number) =>
    invoke("recording_open_in_dashboard", { remoteId, t: citationSecond(start) }).catch((error) =>
      onError(errorText(error)),
    );
  return (
    <div class="citations">
      <div class="label">Quellen ({citations.length})</div>
      {citations.map((citation, index) => (
        <details class="citation" key={index}>
          <summary>
            <span class="citation-number">{index + 1}</span>
            <span class="citation-speaker">{citation.speaker || "Ausschnitt"}</span>
            <span class="citation-time">{citationTime(citation.start)}</span>
          </summary>
          <div class="citation-body">
            <blockquote class="citation-quote">{citation.quote}</blockquote>
            <Button variant="ghost" small onClick={() => void jump(citation.start)}>
              zur Audiostelle im Dashboard
            </Button>
          </div>
        </details>
      ))}
    </div>
  );
}

export function Questions({ remoteId }: { remoteId: string | null }) {
  const [turns, setTurns] = useState<Turn[]>([]);
  const [pending, setPending] = useState<string | null>(null);
  const [failed, setFailed] = useState<Failed | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [question, setQuestion] = useState(() => (remoteId ? questionDraft(remoteId) : ""));
  const mounted = useMounted();

  useEffect(() => {
    if (remoteId) keepQuestionDraft(remoteId, question);
  }, [remoteId, question]);

  if (!remoteId) {
    return (
      <section class="questions" aria-label="Fragen">
        <h2 class="label">Fragen</h2>
        <p class="questions-intro">Fragen sind verfügbar, sobald die Aufnahme verarbeitet wurde.</p>
      </section>
    );
  }

  /** Asks what the field holds, or again the question that failed. */
  const ask = async (again?: string) => {
    const asked = (again ?? question).trim();
    if (asked === "" || busy) return;
    setBusy(true);
    setError(null);
    setFailed(null);
    setPending(asked);
    if (again === undefined) setQuestion("");
    try {
      const history = turns.map(({ question, answer }) => ({ question, answer }));
      const reply = await invoke("recording_ask", { remoteId, question: asked, history });
      if (mounted.current)
        setTurns([...turns, { question: asked, answer: reply.answer, citations: reply.citations }]);
    } catch (failure) {
      // It stays in the thread with its error; what was typed meanwhile stays in the field.
      if (mounted.current) setFailed({ question: asked, error: errorText(failure) });
    } finally {
      if (mounted.current) {
        setPending(null);
        setBusy(false);
      }
    }
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      void ask();
    }
  };
  const showError = (text: string) => mounted.current && setError(text);

  return (
    <section class="questions" aria-label="Fragen">
      <h2 class="label">Fragen</h2>
      {turns.length === 0 && pending === null && failed === null && (
        <p class="questions-intro">
          Stellen Sie eine Frage zu dieser Aufnahme. Die Antwort nennt die passende Stelle im
          Gespräch, die Sie im Dashboard anhören können.
        </p>
      )}
      <div class="thread">
        {turns.map((turn, index) => (
          <div class="turn" key={index}>
            <div class="bubble-question">{turn.question}</div>
            <div class="answer">{turn.answer}</div>
            {turn.citations.length > 0 && (
              <Citations remoteId={remoteId} citations={turn.citations} onError={showError} />
            )}
          </div>
        ))}
        {failed && (
          <div class="turn">
            <div class="bubble-question">{failed.question}</div>
            <div class="answer answer-failed">
              <p class="error-text" role="alert">
                {failed.error}
              </p>
              <Button small disabled={busy} onClick={() => void ask(failed.question)}>
                Erneut fragen
              </Button>
            </div>
          </div>
        )}
        {pending !== null && (
          <div class="turn">
            <div class="bubble-question">{pending}</div>
            <div class="answer answer-pending" role="status">
              Antwort wird erstellt …
            </div>
          </div>
        )}
      </div>
      <textarea
        class="input question-field"
        aria-label="Frage"
        placeholder="z. B. Welche Fristen wurden hier besprochen?"
        rows={2}
        maxLength={MAX_QUESTION}
        value={question}
        onInput={(event: JSX.TargetedEvent<HTMLTextAreaElement>) =>
          setQuestion(event.currentTarget.value)
        }
        onKeyDown={onKeyDown}
      />
      {error && (
        <p class="error-text" role="alert">
          {error}
        </p>
      )}
      <div class="questions-actions">
        <Button
          variant="primary"
          small
          disabled={busy || question.trim() === ""}
          onClick={() => void ask()}
        >
          {busy ? "Suche läuft …" : "Fragen"}
        </Button>
      </div>
    </section>
  );
}
