#pragma once

namespace vyx::bench {

/// Child roles of bench/soak.sh.
/// soak-publisher --broker URI --stream S --size BYTES --rate R --seconds T [--slots K] [--subscribers N]:
///   waits for N subscribers, publishes at a fixed rate, prints "published <count> late <count>".
int RunSoakPublisher(int argc, char** argv);
/// soak-subscriber --broker URI --stream S [--reading-ms P]: reads until SIGTERM, then prints
///   "received <n> first <id> last <id> lost <n> backwards <n> empty <n>"; status 0 when nothing was lost.
int RunSoakSubscriber(int argc, char** argv);
/// wait-broker --broker URI [--seconds T]: status 0 once the broker answers.
int RunWaitBroker(int argc, char** argv);

}  // namespace vyx::bench
