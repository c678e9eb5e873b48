import { Component, type ErrorInfo, type ReactNode } from "react";
import { uiLog } from "../lib/uiLog";

interface State {
  error: Error | null;
  componentStack: string | null;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const e = error instanceof Error ? error : new Error(String(error));
    this.setState({ componentStack: info.componentStack ?? null });
    uiLog.error("render crash", {
      target: "frontend::ui",
      component: "ErrorBoundary",
      error_message: e.message,
      stack: e.stack ?? null,
      componentStack: info.componentStack ?? null,
    });
  }

  render() {
    const { error, componentStack } = this.state;
    if (!error) return this.props.children;
    const details = componentStack ? `${error.message}\n\nComponent stack:\n${componentStack}` : error.message;
    return (
      <div className="crash-wrap">
        <div className="card crash-card" role="alert">
          <h1 className="heading">Something broke</h1>
          <p>The app caught an error before it could blank the screen. Your local data is safe; you can reload to recover.</p>
          <pre className="crash-details">{details}</pre>
          <div className="row gap">
            <button type="button" className="btn" onClick={() => this.setState({ error: null, componentStack: null })}>
              Continue
            </button>
            <button type="button" className="btn btn-primary" onClick={() => window.location.reload()}>
              Reload the app
            </button>
          </div>
        </div>
      </div>
    );
  }
}
