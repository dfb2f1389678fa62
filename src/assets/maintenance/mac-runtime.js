// This build of Kestrive supports the Codex maintenance runs on Windows only.
console.error("macOS maintenance is not supported by this build.");
process.exit(1);
