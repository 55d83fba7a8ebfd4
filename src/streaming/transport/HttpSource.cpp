// The remote storage source: a manifest file's bytes from the server chosen for it.
#include "streaming/transport/HttpSource.h"

#include "streaming/manifest/ManifestInfo.h"
#include "streaming/transport/Transport.h"

namespace Veltrane::Storage {

bool HttpSource::Fetch(void* buffer, int64_t offset, int64_t size) {
    Streaming::Manifests::FileItem* file = m_manifest->FindFile(m_inode);
    if (file == nullptr) return false;
    Streaming::Manifests::ServerItem* server = nullptr;
    Streaming::Transport::FetchRecord record;
    record.url = m_manifest->GetFileUrl(m_inode, &server);
    record.serverPath = file->m_path + file->m_serverName;
    Streaming::Transport::TransportSizes sizes{};
    if (file->m_transport != nullptr) {
        sizes = {file->m_transport->m_md5Size, file->m_transport->m_splitSize};
        record.transport = &sizes;
    }
    record.attempts = m_manifest->GetRetryCount(record.url);
    // Only the chosen server is asked, so time slots, "validserver" and deactivation decide who serves.
    record.serverList = server != nullptr ? server->m_ownList : nullptr;
    if (server != nullptr && server->m_ownList == nullptr && !record.url.starts_with("file://"))
        record.url.clear();
    const bool ok =
        Streaming::Transport::Fetch(record, buffer, static_cast<int64_t>(m_fileSize), offset, size);
    if (!ok) m_manifest->DeactivateServers(m_inode, record.url);
    return ok;
}

}  // namespace Veltrane::Storage
