#ifndef UPLOADTALLY_H
#define UPLOADTALLY_H

// What one publication did, for the closing summary line and the exit status.
struct UploadTally {
  int filesUploaded = 0;
  int foldersCreated = 0;
  int failedRequests = 0;
  int unreadableFiles = 0;

  int failures() const { return failedRequests + unreadableFiles; }
};

#endif
