// The file mailbox through which the main program and its plug-in processes
// exchange messages in a shared temporary folder, one message per file: the
// plug-in host and the plug-ins (frames, JSON commands and reports, log text)
// use it from both ends, so both programs share this one implementation.
//
// A mailbox is one file name N. The writer puts the message into N + "_tmp",
// waits until N is gone and renames N + "_tmp" to N; the reader takes N whole
// and deletes it, which lets the next message through. The rename is atomic,
// so a reader never sees half a message. A message is the file's bytes, with
// no header or terminator, and never empty.
//
// The folder is shared, so no mailbox file is ever opened through a symbolic
// link or as a FIFO or device: what sits under a mailbox name and is not a
// regular file is removed unread. Nothing here throws or logs; every outcome
// is a result code below, which the caller logs.
#pragma once

#include <string>

namespace qvCODE {

// Result codes of the mailbox operations. A positive result is a byte count.
// 0 from a read: no message.
constexpr int qv_canal_write_err = -1;    // the temporary file could not be written
constexpr int qv_canal_not_taken = -2;    // written, but not delivered: the previous
                                          // message is still there or the rename failed
constexpr int qv_canal_delete_err = -3;   // read, but its file could not be deleted: it
                                          // comes again at the next read
constexpr int qv_canal_over_max = -4;     // append: the temporary file is already over max_size
constexpr int qv_canal_truncated = -5;    // read: the message was longer than the buffer or
                                          // limit; its first bytes were delivered, the rest
                                          // is gone with the file
constexpr int qv_canal_not_regular = -6;  // read: the mailbox name held a symbolic link, FIFO,
                                          // device or folder; it was removed unread

// The receiving end of one mailbox. Belongs to one thread (the plug-in host's
// worker or carrier, a plug-in instance's thread); no lock. The other end runs
// in another process and meets this one only through the file system.
class qv_file_recv {
public:
    qv_file_recv() = default;
    // Deletes the mailbox file when the name is set: an unread message is
    // dropped, so a restarted peer starts from an empty mailbox.
    virtual ~qv_file_recv();
    qv_file_recv(const qv_file_recv&) = delete;
    qv_file_recv& operator=(const qv_file_recv&) = delete;

    // Sets the mailbox name; with remove_stale, a file left under it from an
    // earlier run is deleted (a symbolic link itself, never its target).
    void set_name(const std::string& name, bool remove_stale);
    const std::string& name() const { return name_; }

    // Takes the message: at most capacity bytes into buffer, then deletes the
    // file. Returns the number of bytes delivered; 0 when there is no message
    // (no name, no file, an unreadable file, no buffer or capacity below 1, in
    // which case the file stays). An empty file is deleted and counts as no
    // message. *error (when given) is 0, or qv_canal_truncated when the
    // message was longer than capacity, qv_canal_not_regular when something
    // other than a regular file was removed (result 0), qv_canal_delete_err
    // when the deletion failed (this one wins over the others: the message
    // stays and is read again).
    int read(void* buffer, int capacity, int* error);
    // The same into out, the whole file when limit is 0 or below, else at most
    // limit bytes. out holds exactly the message on a positive result and is
    // left unchanged otherwise. Files of 2 GiB and more are cut at INT_MAX
    // bytes and reported as truncated.
    int read_string(std::string& out, int limit, int* error);

private:
    int take(char* buffer, int capacity, std::string* out, int* error);

    std::string name_;
};

// The sending end of one mailbox. Belongs to one thread; no lock. A send
// sleeps on the calling thread while the reader has not taken the previous
// message (polls x period_ms, about 1 s by default).
class qv_file_send {
public:
    qv_file_send() = default;
    // With discard set (the default) both files are deleted, an undelivered
    // message too. Without it a message still waiting in the temporary file
    // is delivered when the target is gone, else appended to the untaken
    // target (log text that must not be lost at exit).
    virtual ~qv_file_send();
    qv_file_send(const qv_file_send&) = delete;
    qv_file_send& operator=(const qv_file_send&) = delete;

    // Deletes the files of the old name, sets target = name and the temporary
    // name = name + "_tmp" (none for an empty name), and deletes what an
    // earlier run left under the new names.
    void set_name(const std::string& name);
    // Deletes the target and the temporary file, each when its name is set.
    void remove_files();
    const std::string& target() const { return target_; }
    const std::string& temp_name() const { return temp_; }

    // polls = poll_count and period_ms = total_ms / poll_count; 50 ms and 20
    // polls when either comes out at 0 or below.
    void set_timeout(int total_ms, int poll_count);
    void set_max_size(int bytes) { max_size_ = bytes; }
    void set_discard(bool discard) { discard_ = discard; }
    int period_ms() const { return period_ms_; }
    int polls() const { return polls_; }
    int max_size() const { return max_size_; }
    bool discard() const { return discard_; }

    // Writes the message into the temporary file (replacing a pending one),
    // waits while the target exists, then renames. Returns length when
    // delivered; 0 for a length of 0 (nothing is written and a pending message
    // stays as it is); qv_canal_write_err when the temporary file cannot be
    // written or length is negative; qv_canal_not_taken when the reader has
    // not taken the previous message in time: the new one waits in the
    // temporary file, where the next send replaces it and commit delivers it.
    int send(const void* data, int length);
    // Appends text to the temporary file and delivers it when the target is
    // gone, so text collects while the reader is slow. A file that holds
    // bytes grows only up to max_size (the text is cut to the room left); an
    // empty one takes the whole text. Returns the number of bytes appended
    // and delivered; 0 for an empty text (nothing happens);
    // qv_canal_write_err when the append failed or the file already holds
    // exactly max_size bytes; qv_canal_over_max when it holds more;
    // qv_canal_not_taken when the text was appended but the target is still
    // there.
    int append(const std::string& text);
    // Delivers what waits in the temporary file: 0 when renamed;
    // qv_canal_not_taken when the target still exists or the rename failed
    // (also when nothing waits).
    int commit();

private:
    bool target_exists() const;

    std::string target_;
    std::string temp_;
    int period_ms_ = 100;
    int polls_ = 10;
    int max_size_ = 10240;
    bool discard_ = true;
};

// A two-way channel: a receiver for the incoming mailbox and a sender for the
// outgoing one, each named on its own. Both set_name operations are reached
// qualified: canal.qv_file_recv::set_name(in, true);
// canal.qv_file_send::set_name(out). Belongs to one thread, like its parts;
// the sender part is destroyed first.
class qv_file_canal : public qv_file_recv, public qv_file_send {
public:
    qv_file_canal() = default;
    ~qv_file_canal() override = default;
};

}  // namespace qvCODE
