// A download's record: how far it got, whether it is under way or ended, and why it stopped.

export const transferPercent = (d) => (d?.total ? Math.min(100, Math.round((100 * (d.bytes ?? 0)) / d.total)) : 0)

// The studio writes "done" for a finished download.
export const transferDone = (transfer) => transfer?.status === 'done' || transfer?.status === 'completed'
// Why a download stopped: the back end's reason for a failed one; the
// status says the rest.
export const transferNote = (transfer) => (transfer?.status === 'failed' && typeof transfer.message === 'string' ? transfer.message : '')

export const transferActive = (transfer) => transfer?.status === 'queued' || transfer?.status === 'running'

// Whether the snapshot's download of `id` has ended failed.
export const failedDownload = (snapshot, id) => (snapshot?.downloads || []).some((d) => d?.id === id && d.status === 'failed')
