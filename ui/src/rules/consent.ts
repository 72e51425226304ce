// The record that documents the participants' consent, as the live view and the list's consent
// dialog build it. The core stores it as received.
import { coveredByStanding } from "./participants";

export type ConsentMethod = "verbal_recorded" | "written" | "framework";

export interface ConsentRecord {
  status: "confirmed";
  method: ConsentMethod;
  participants: string[];
  covered_by_standing: string[];
  script_shown: boolean;
  biometric: boolean;
  statement: string;
  confirmed_at: string;
}

/** The methods in the order offered, with their labels in the live view and in the dialog. */
export const CONSENT_METHODS: readonly { value: ConsentMethod; live: string; dialog: string }[] = [
  {
    value: "verbal_recorded",
    live: "mündlich aufgezeichnet",
    dialog: "mündlich (auf der Aufnahme)",
  },
  { value: "written", live: "schriftlich", dialog: "schriftlich" },
  { value: "framework", live: "Rahmenvereinbarung", dialog: "Rahmenvereinbarung" },
];

export const DEFAULT_CONSENT_METHOD: ConsentMethod = "verbal_recorded";

export function isConsentMethod(value: unknown): value is ConsentMethod {
  return CONSENT_METHODS.some((method) => method.value === value);
}

const STATEMENT =
  "Alle Gesprächsteilnehmer wurden über die Aufzeichnung informiert und haben zugestimmt (§ 201 StGB).";
const BIOMETRIC_STATEMENT =
  "Die Einwilligung umfasst auch die automatische Sprechererkennung der Stimme (Stimmprofil, Art. 9 DSGVO).";

export function consentStatement(biometric: boolean): string {
  return biometric ? `${STATEMENT} ${BIOMETRIC_STATEMENT}` : STATEMENT;
}

export interface ConsentInput {
  method: ConsentMethod;
  /** The participant tags at confirmation; none from the list. */
  participants?: readonly string[];
  /** Names the service holds standing consents for. */
  standing?: readonly string[];
  /** Whether the read-out script is on screen at confirmation. */
  scriptShown?: boolean;
  /** Whether voice recognition is enabled for the organisation. */
  biometric: boolean;
  now: Date;
}

export function consentRecord(input: ConsentInput): ConsentRecord {
  const participants = [...(input.participants ?? [])];
  return {
    status: "confirmed",
    method: input.method,
    participants,
    covered_by_standing: coveredByStanding(participants, input.standing ?? []),
    script_shown: input.scriptShown ?? false,
    biometric: input.biometric,
    statement: consentStatement(input.biometric),
    confirmed_at: input.now.toISOString(),
  };
}
