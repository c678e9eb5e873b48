import { useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { OutsideShellError } from "../bridge";
import { callCommand } from "../lib/commands";
import { isAppError } from "../lib/errors";
import { ROUTES } from "../lib/routes";
import { signInErrorText, validateSignIn, type SignInErrors } from "../lib/signIn";
import { trackEvent } from "../lib/analytics";
import { uiLog } from "../lib/uiLog";
import { useUser, type User } from "../context/UserContext";
import { profileName } from "../hooks/sessionRestore";
import { platform } from "../lib/platform";

const T = { target: "frontend::auth", component: "useAuthForm" };

/** Signs in and builds the user from the profile, falling back to what was typed. */
export async function signIn(email: string, password: string): Promise<User> {
  await callCommand("login", { email, password });
  try {
    const p = await callCommand("get_user_profile");
    const name = profileName(p);
    return {
      id: typeof p?.id === "string" ? p.id : typeof p?.id === "number" ? String(p.id) : "",
      name: name !== "" ? name : email,
      email: typeof p?.email === "string" && p.email !== "" ? p.email : email,
    };
  } catch (e) {
    uiLog.warn("get_user_profile failed during sign-in", { ...T, error: e });
    return { id: "", name: email, email };
  }
}

export function SignIn() {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [errors, setErrors] = useState<SignInErrors>({});
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const { setUser } = useUser();
  const navigate = useNavigate();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const found = validateSignIn({ email, password });
    setErrors(found);
    if (found.email || found.password) return;
    setFailure(null);
    trackEvent("login_clicked");
    setBusy(true);
    uiLog.info("signIn attempt", T);
    const typed = email.trim();
    try {
      const user = await signIn(typed, password);
      uiLog.info("signIn success", T);
      setUser(user);
      navigate(ROUTES.dashboard);
    } catch (err) {
      const friendly = err instanceof OutsideShellError ? err.message : signInErrorText(err);
      uiLog.warn("signIn failed", {
        ...T,
        kind: isAppError(err) ? err.kind : null,
        code: isAppError(err) ? (err.code ?? null) : null,
        status: isAppError(err) ? (err.status ?? null) : null,
        error: err,
        friendlyShown: friendly,
      });
      setFailure(friendly);
      setBusy(false);
    }
  };

  return (
    <div className="signin">
      <section className="signin-hero">
        <div className="brand-row">
          <img src="/logo.png" alt="" className="brand-logo" />
          <span className="wordmark">
            Quill<span className="accent">mark</span>
          </span>
        </div>
        <h1 className="display">Bring your iMessage and WhatsApp stories home.</h1>
        <p className="muted">
          {platform() === "linux"
            ? "Securely transfer, browse, and back up your conversations from iPhone to this computer — all in one elegant place."
            : "Securely transfer, browse, and back up your conversations from iPhone to your Mac or Windows computer — all in one elegant place."}
        </p>
      </section>
      <section className="signin-form-wrap">
        <form className="card signin-form" onSubmit={submit} noValidate>
          <h2 className="heading">Welcome back</h2>
          <p className="muted">Sign in to continue your sync session.</p>
          <div className="field">
            <label className="label" htmlFor="signin-email">
              Email
            </label>
            <input
              id="signin-email"
              type="email"
              name="email"
              autoFocus
              autoComplete="username"
              placeholder="you@example.com"
              value={email}
              aria-invalid={errors.email ? true : undefined}
              onChange={(e) => setEmail(e.target.value)}
            />
            {errors.email && <span className="field-error">{errors.email}</span>}
          </div>
          <div className="field">
            <label className="label" htmlFor="signin-password">
              Password
            </label>
            <span className="password-row">
              <input
                id="signin-password"
                type={showPassword ? "text" : "password"}
                name="password"
                autoComplete="current-password"
                placeholder="Enter your password"
                value={password}
                aria-invalid={errors.password ? true : undefined}
                onChange={(e) => setPassword(e.target.value)}
              />
              <button
                type="button"
                className="icon-btn"
                aria-label={showPassword ? "Hide password" : "Show password"}
                onClick={() => setShowPassword((s) => !s)}
              >
                {showPassword ? "◡" : "◉"}
              </button>
            </span>
            {errors.password && <span className="field-error">{errors.password}</span>}
          </div>
          {failure && (
            <p className="form-failure" role="alert">
              {failure}
            </p>
          )}
          <button type="submit" className="btn btn-primary btn-wide" disabled={busy}>
            {busy ? "Signing in…" : "Sign in to Quillmark"}
          </button>
        </form>
      </section>
    </div>
  );
}
