#pragma once

// The application: runs the event loop with the status item until the program is told to end
// (SIGTERM, SIGINT or the view model's restart); returns the exit status. No Qt in this header,
// so the program's entry needs none.
namespace voltaro {

int runVoltaroApplication(int argc, char** argv);

} // namespace voltaro
