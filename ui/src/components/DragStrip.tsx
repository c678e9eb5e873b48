import { inShell, shell } from "../bridge";

/** A transparent strip across the top of the window that moves it when dragged. */
export function DragStrip() {
  return (
    <div
      className="drag-strip"
      aria-hidden="true"
      onMouseDown={(e) => {
        if (e.button !== 0 || !inShell()) return;
        shell.window.startDragging().catch(() => undefined);
      }}
      onDoubleClick={() => {
        if (inShell()) shell.window.toggleMaximize().catch(() => undefined);
      }}
    />
  );
}
