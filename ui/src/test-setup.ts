import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// Waits for the page end when what they wait for appears; the limit only bounds a hang,
// so it is generous enough for a loaded two-core machine.
configure({ asyncUtilTimeout: 15_000 });
