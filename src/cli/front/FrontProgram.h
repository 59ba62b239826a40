#pragma once

namespace kiv::front {

/// The whole `kiv` front program: runs a runtime shim, `which`, `debug` or `coverage`, or hands
/// the command to the full client. Returns only the exit status of a failure or of `which`.
int runFrontProgram(int argc, char **argv);

} // namespace kiv::front
