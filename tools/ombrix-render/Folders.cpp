/*
 * Creates a folder tree and judges success only by whether the folder exists afterwards.
 */
#include "Folders.h"

#include <filesystem>

bool createFolder (const juce::File& folder)
{
    std::error_code error;
    std::filesystem::create_directories (folder.getFullPathName().toStdString(), error);
    return folder.isDirectory();
}
