// Sign-in form rules and the texts shown for each kind of sign-in failure.
import { isAppError } from "./errors";

export interface SignInFields {
  email: string;
  password: string;
}

export interface SignInErrors {
  email?: string;
  password?: string;
}

// One "@", no spaces, a dot in the domain part with something on each side.
const EMAIL = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/;

export function validateSignIn(f: SignInFields): SignInErrors {
  const errors: SignInErrors = {};
  const email = f.email.trim();
  if (!EMAIL.test(email)) errors.email = "Enter a valid email address";
  else if (email.length > 100) errors.email = "Email must be 100 characters or fewer";
  if (f.password.length < 8) errors.password = "Password must be at least 8 characters";
  return errors;
}

const DIDNT_MATCH = "That email and password didn't match. Please try again.";
const HICCUP = "Harborvale is having a hiccup right now. Please try again in a moment.";
const CHECK_CONNECTION = "We couldn't reach Harborvale. Check your internet connection and try again.";

export function signInErrorText(e: unknown): string {
  if (isAppError(e)) {
    const code = e.code ?? "";
    if (e.kind === "Auth") {
      switch (code) {
        case "auth.user_not_found":
          return "User does not exist";
        case "auth.invalid_credentials":
          return "Email or Password is incorrect";
        case "auth.session_expired":
          return "Your session expired. Please sign in again.";
        case "auth.refresh_failed":
          return "We couldn't refresh your session. Please sign in again.";
        default:
          return "We couldn't sign you in. Please try again.";
      }
    }
    if (e.kind === "Network") {
      const status = typeof e.status === "number" ? e.status : null;
      if (code === "net.http_401" || status === 401 || status === 403) return DIDNT_MATCH;
      if (code === "net.http_5xx" || (status !== null && status >= 500)) return HICCUP;
      if (["net.timeout", "net.connect", "net.dns", "net.connection_dropped"].includes(code)) return CHECK_CONNECTION;
      if (code === "net.http_4xx") return "We couldn't sign you in. Please double-check your email and password.";
      return "We couldn't reach Harborvale. Please try again in a moment.";
    }
    return "Something went wrong while signing in. Please try again.";
  }
  const text = (e instanceof Error ? e.message : typeof e === "string" ? e : String(e ?? "")).toLowerCase();
  if (text.includes("user does not exist")) return "User does not exist";
  if (text.includes("email or password is incorrect")) return "Email or Password is incorrect";
  if (["403", "401", "forbidden", "unauthorized"].some((w) => text.includes(w))) return DIDNT_MATCH;
  if (["timeout", "network", "failed to fetch"].some((w) => text.includes(w))) return CHECK_CONNECTION;
  if (["500", "502", "503", "504"].some((w) => text.includes(w))) return HICCUP;
  return "Something went wrong. Please try again.";
}
