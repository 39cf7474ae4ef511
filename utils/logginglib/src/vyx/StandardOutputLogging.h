#pragma once

namespace vyx {

/// For a program that makes no logger of its own (a Python program whose objects get None), whose
/// libraries log through log4cplus all the same (the middleware): applies the basic configuration (standard
/// output) unless log4cplus has a configuration already, so that their lines go where those of any program
/// without a log configuration go. The next VyxLogger made from a name takes that configuration over as if
/// it had made it; the program constructor replaces it. Thread safe.
void UseStandardOutputUntilConfigured();

}  // namespace vyx
