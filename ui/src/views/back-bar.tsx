import type { ComponentChildren } from "preact";
import { Button } from "../components/button";
import { BackIcon } from "../components/icons";
import { TopBar } from "../components/topbar";

/** The top bar of a view that is left with "Zurück". */
export function BackBar({
  onBack,
  children,
}: {
  onBack: () => void;
  children?: ComponentChildren;
}) {
  return (
    <TopBar actions={children}>
      <Button variant="ghost" small onClick={onBack}>
        <BackIcon />
        Zurück
      </Button>
    </TopBar>
  );
}
