import { describe, expect, it } from "vitest";
import { signInErrorText, validateSignIn } from "./signIn";

describe("sign-in validation", () => {
  const long = "a".repeat(92) + "@ex.com"; // 99 characters
  it.each([
    ["ann@example.com", "password1", {}],
    ["", "password1", { email: "Enter a valid email address" }],
    ["ann@", "password1", { email: "Enter a valid email address" }],
    ["ann example@x.com", "password1", { email: "Enter a valid email address" }],
    ["ann@example", "password1", { email: "Enter a valid email address" }],
    [long, "password1", {}],
    ["a" + long, "password1", {}],
    ["aa" + long, "password1", { email: "Email must be 100 characters or fewer" }],
    ["ann@example.com", "1234567", { password: "Password must be at least 8 characters" }],
    ["ann@example.com", "12345678", {}],
    ["bad", "short", { email: "Enter a valid email address", password: "Password must be at least 8 characters" }],
  ])("%j / %j gives %j", (email, password, expected) => {
    expect(validateSignIn({ email, password })).toEqual(expected);
  });
});

describe("sign-in failure texts", () => {
  const DIDNT = "That email and password didn't match. Please try again.";
  const HICCUP = "Harborvale is having a hiccup right now. Please try again in a moment.";
  const REACH = "We couldn't reach Harborvale. Check your internet connection and try again.";
  it.each([
    [{ kind: "Auth", code: "auth.user_not_found", message: "x" }, "User does not exist"],
    [{ kind: "Auth", code: "auth.invalid_credentials", message: "x" }, "Email or Password is incorrect"],
    [{ kind: "Auth", code: "auth.session_expired", message: "x" }, "Your session expired. Please sign in again."],
    [{ kind: "Auth", code: "auth.refresh_failed", message: "x" }, "We couldn't refresh your session. Please sign in again."],
    [{ kind: "Auth", code: "auth.unspecified", message: "x" }, "We couldn't sign you in. Please try again."],
    [{ kind: "Network", code: "net.http_401", message: "x" }, DIDNT],
    [{ kind: "Network", code: "net.http_4xx", status: 403, message: "x" }, DIDNT],
    [{ kind: "Network", code: "net.http_5xx", message: "x" }, HICCUP],
    [{ kind: "Network", code: "net.unspecified", status: 502, message: "x" }, HICCUP],
    [{ kind: "Network", code: "net.timeout", message: "x" }, REACH],
    [{ kind: "Network", code: "net.connect", message: "x" }, REACH],
    [{ kind: "Network", code: "net.dns", message: "x" }, REACH],
    [{ kind: "Network", code: "net.connection_dropped", message: "x" }, REACH],
    [{ kind: "Network", code: "net.http_4xx", status: 422, message: "x" }, "We couldn't sign you in. Please double-check your email and password."],
    [{ kind: "Network", code: "net.body_decode", message: "x" }, "We couldn't reach Harborvale. Please try again in a moment."],
    [{ kind: "Internal", code: "internal.unspecified", message: "unknown command: login" }, "Something went wrong while signing in. Please try again."],
    [new Error("User does not exist"), "User does not exist"],
    [new Error("EMAIL OR PASSWORD IS INCORRECT"), "Email or Password is incorrect"],
    [new Error("HTTP 401 Unauthorized"), DIDNT],
    [new Error("Forbidden"), DIDNT],
    [new Error("Failed to fetch"), REACH],
    [new Error("request timeout"), REACH],
    [new Error("status 503"), HICCUP],
    ["weird", "Something went wrong. Please try again."],
    [null, "Something went wrong. Please try again."],
  ])("%j shows %j", (err, text) => {
    expect(signInErrorText(err)).toBe(text);
  });
});
