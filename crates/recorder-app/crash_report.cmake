# Crash and error reports: the client, its log layer and the crash folder.
