#ifndef QEV_TOOLS_QEVTOOL_SIGNAL_CLEANUP_H_
#define QEV_TOOLS_QEVTOOL_SIGNAL_CLEANUP_H_

// Removal of named temporary files when SIGINT, SIGTERM or SIGHUP ends the
// process. Where a file system gives no unnamed temporary files, the file
// being written has a name in the output's directory until it is complete;
// the handler unlinks every name still held, then lets the signal end the
// process as it would have without the handler.

#include <signal.h>

namespace qevtool {

// Installs the handler for each of the three signals that is not ignored
// (a signal ignored by the caller, as nohup does, stays ignored).
void InstallSignalCleanup();

// Keeps SIGINT, SIGTERM and SIGHUP pending while it lives, so that a few
// steps (create and record a name; link and rename) happen all or not at
// all as far as those signals go.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Records `path` for removal by the handler. Returns a slot for
// ForgetOnSignal, or -1 when the path is too long or every slot is taken
// (the caller then uses no named file). Call with signals held.
int RemoveOnSignal(const char* path);

// Stops removing the path in `slot` (from RemoveOnSignal; -1 is ignored).
void ForgetOnSignal(int slot);

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_SIGNAL_CLEANUP_H_
