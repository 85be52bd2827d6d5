#pragma once

#include <QString>

// Creates one folder level. Throws with the folder and the reason on failure.
void create_folder(const QString &path);

// Deletes a folder with everything inside it, following no symbolic links:
// a link is removed as a link and its target stays. Throws on failure.
void delete_folder(const QString &path);
