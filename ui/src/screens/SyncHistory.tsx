// Until the history page arrives, this screen does the one thing the home route
// depends on: it records whether the account has runs, and sends an account without
// any on to the phone screens when it was reached as the home route.
import { useEffect, useState } from "react";
import { useLocation, useNavigate, useNavigationType } from "react-router";
import { Placeholder } from "../components/bits";
import { commands } from "../lib/commands";
import { errorText } from "../lib/errors";
import { ROUTES } from "../lib/routes";
import { KEYS, setRaw } from "../lib/storage";
import { useMounted } from "../hooks/useEvent";

export function SyncHistory() {
  const location = useLocation();
  const navType = useNavigationType();
  const navigate = useNavigate();
  const mounted = useMounted();
  const [failure, setFailure] = useState<string | null>(null);
  const state = (location.state ?? {}) as { homeEntry?: boolean };
  // The router's very first entry is a POP with the default key.
  const homeEntry = state.homeEntry === true || (navType === "POP" && location.key === "default");

  useEffect(() => {
    commands
      .listSyncRuns(50)
      .then((runs) => {
        if (!mounted.current) return;
        const list = Array.isArray(runs) ? runs : [];
        setRaw("local", KEYS.hasSyncData, list.length > 0 ? "1" : "0");
        if (homeEntry && list.length === 0) navigate(ROUTES.discovery, { replace: true });
      })
      .catch((e) => mounted.current && setFailure(errorText(e, "Unknown error")));
    // Once per visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <>
      <Placeholder title="Sync history" />
      {failure && <p className="page field-error">{`Couldn’t load sync history: ${failure}`}</p>}
    </>
  );
}
