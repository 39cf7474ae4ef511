#pragma once

namespace vyx {

/// For programs whose client objects have no logger: the middleware under them logs through log4cplus all
/// the same, on the loggers "jex.qor" and below. Puts a stand-in appender on "jex.qor" (once) that writes
/// their lines to standard error, in the layout of log4cplus's basic configuration, for as long as the
/// program has configured no logging: no appender of its own on any logger and no VyxLogger made from a
/// name or from the program's path (which configure log4cplus). From the first line that finds a
/// configuration on, it writes nothing: the program's appenders alone decide where lines go, until the last
/// VyxLogger that configured log4cplus without a properties file ends and that configuration with it. It
/// sets no level, so a level the program set, before or later, filters the middleware's lines as any others,
/// and it touches no other logger. A program's standard output stays its own. Called by the middleware before
/// its first object and by the Python modules at import. Thread safe.
void LogMiddlewareToStandardErrorUntilConfigured();

}  // namespace vyx
