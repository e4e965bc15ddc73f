// credroster2: lists user, realm and property of every record of the user
// database through the access layer.
#pragma once

// The whole program; returns its exit status (usage errors exit 1).
int credroster_main(int argc, char **argv);
