/* Progress, message and update-log files of the engine. */
#ifndef UPDATER_PROGRESS_H
#define UPDATER_PROGRESS_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/vexoupdate.log"

/* 0 written; -1 cannot open; -2 lock not obtained; -3 write failed. */
int UPDTWriteLockedFile(const char *path, const char *text, int retry);
int UPDTSetProgress(char stage, int value);
int UPDTSetMessage(const char *key, const char *value);
void UPDTWriteLog(const char *msg);

#ifdef __cplusplus
}
#endif

#endif
