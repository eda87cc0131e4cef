// A closed agent connection must not kill the PHP process: SIGPIPE is
// caught and passed on only to a handler installed before the module's.
#pragma once

void velkor_setup_sigpipe_handler();
void velkor_restore_sigpipe_handler();
