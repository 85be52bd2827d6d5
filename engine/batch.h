#pragma once

#include "files.h"

class OutputNames;
class Renderer;
struct BatchSettings;

// One batch, as the "处理图片" button runs it: makes sure both working folders
// exist, walks the input folder, runs the per-file step on every file and
// logs the completion banner. A failure that escapes the walk ends the batch
// with one "Unexpected error:" log line. Never throws.
void run_batch();

// The batch's folder step: logs the folder.
void log_folder(const NativePath &folder);

// The batch's per-file step: logs the file, checks its content and resizes
// it (with pictures from `renderer`, and its result named by `names`, the
// batch's, if given). A file gone since the walk saw it is passed over; a
// failed rename of the content check throws.
void process_file(const NativePath &path, const BatchSettings &settings, Renderer *renderer = nullptr,
                  OutputNames *names = nullptr);

// The completion banner, as one text for the log.
extern const char *const completion_banner;
