#pragma once

namespace vyx {

/// For a program that makes no logger of its own (its client objects get none), whose libraries log
/// through log4cplus all the same (the middleware, which calls this before it starts): applies the basic
/// configuration (standard output) unless log4cplus has a configuration already, so that their lines go
/// where those of any program without a log configuration go. A configuration already there is any
/// appender of any logger, or the program's properties file read by the program constructor (which may
/// give no appender at all). The next VyxLogger made from a name takes the basic configuration made here
/// over as if it had made it; the program constructor replaces it. Thread safe.
void UseStandardOutputUntilConfigured();

}  // namespace vyx
