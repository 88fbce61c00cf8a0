/*
 * Holds the program's output texts as inline constants, which several sources can include without
 * duplicate definitions; those with a conversion are printf formats and must match the arguments
 * at their call.
 */
#ifndef QEV_SRC_MESSAGES_H_
#define QEV_SRC_MESSAGES_H_

// Every text QEVpatch prints, all of it on standard output, byte for byte.

inline constexpr char kBanner[] = "\nQEVpatch Version 1.0 / Build 990704\n";
inline constexpr char kCredits[] =
    "(c) 1999 the QEV authors - more information on the QEV website\n"
    "Patching code based on an earlier file patcher, with thanks\n"
    "\n";
inline constexpr char kUsageLine[] =
    "QEVpatch <options> <Original File> <QEV File>\n";
inline constexpr char kOptionLine[] = " -q                 : Quiet Mode\n";
// Takes the one character after the dash: "-xyz" prints "Unknown Option: x".
inline constexpr char kUnknownOption[] = "Unknown Option: %c\n";
inline constexpr char kTooMuchOptions[] = "Too much Options!\n";
inline constexpr char kSameFile[] =
    "Original File and QEV File are the same file\n";
// Ends the header step's line and starts the next one without a newline, so whatever is printed
// next continues it.
inline constexpr char kProgress[] = "Done\nPatching file...";

inline constexpr char kNotAPatch[] = "This is *NO* QEV-Patchfile...\n";
inline constexpr char kUnknownMethod[] =
    "Unknown or New Encoding Method\nCheck out the QEV website for updates...";
// The description is passed as a C string, so printing stops at its first zero byte.
inline constexpr char kDescriptionLine[] = "Patch Description : %s\n";

inline constexpr char kPatchTruncated[] = "Patch File Truncated\n";
inline constexpr char kSeekFailed[] = "Seek Failed\n";
inline constexpr char kWriteFailed[] = "Write Failed\n";
inline constexpr char kReadFailed[] = "Read Failed\n";

#endif  // QEV_SRC_MESSAGES_H_
