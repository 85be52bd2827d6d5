#pragma once

// The two folder commands of the window, without the window.

// Creates the working folders that do not exist and logs what it did, as
// "生成目录" does. Any entry of a folder's name counts as existing.
// A failure is printed as an error line and ends the command there.
void create_working_folders();

// Empties both working folders (deleting and creating each again) and logs
// what it did, as "清空目录" does once the user has confirmed. A name that
// is not a folder is never deleted: it gets an error line and the command
// goes on with the other folder. Any other failure ends the command there.
void clear_working_folders();
