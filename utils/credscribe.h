// credscribe2: sets, creates or disables a user's password through
// libmechkit (sasl_setpass), then erases the user's legacy secrets.
#pragma once

// The whole program; returns its exit status or ends the process.
int credscribe_main(int argc, char **argv);
