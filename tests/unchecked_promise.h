// A test whose skip leaves one of plova's promises unchecked on this machine (an overlay, a
// FIFO or a full pipe that it cannot set up or watch) puts this label before its reason: the
// end of `make test` lists those skips apart (mk/print_skips.py), and CI run as root, where
// each can run, fails on them.
#pragma once

#define PLOVA_UNCHECKED_PROMISE "promise unchecked: "
