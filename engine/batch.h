#pragma once

// One batch, as the "处理图片" button runs it: makes sure both working folders
// exist, walks the input folder, runs the per-file step on every file and
// logs the completion banner. A failure that escapes the walk ends the batch
// with one "Unexpected error:" log line. Never throws.
void run_batch();

// The completion banner, as one text for the log.
extern const char *const completion_banner;
