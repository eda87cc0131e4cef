// Every open for writing, rename, removal, new folder and touch that goes
// through PHP's plain-files stream wrapper, whatever PHP function asks for
// it: SplFileObject, error_log(), php://filter, compress.zlib://, the
// archive extractors, the image and XML writers, appends.
#pragma once

// At start-up and shutdown: the wrapper's operations with the module's in
// front of them, and PHP's own back.
void WatchPlainFiles();
void StopWatchingPlainFiles();
