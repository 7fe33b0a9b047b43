// The job list as the pages hold it: unchanged jobs kept, outputs made whole, changes merged.

// A job's request and workflow copy never change once it is queued; its
// other parts are small. A job whose record did not change keeps its old
// object, so the pages redraw only what moved.
export function keepUnchanged(previous, next) {
  if (previous === next || !Array.isArray(previous) || !Array.isArray(next) || !previous.length) return next
  const old = new Map()
  for (const item of previous) if (item && item.id !== undefined) old.set(item.id, item)
  return next.map((item) => {
    const before = item && old.get(item.id)
    return before && (before === item || sameRecord(before, item)) ? before : item
  })
}
// The job list leaves out what a listed output's place gives: its id where
// that is the job's id, ":" and the place, and its path where that is the
// file the back end archived it as, "<folder>/<job id>/<place>-<name>" under
// the snapshot's `outputs_folder`. Every page reads an output whole, so both
// are put back as the list arrives, into the reply's own objects: the page
// owns each reply it reads, and copying thousands of jobs costs more than
// parsing them.
export function wholeOutputs(job, folder) {
  const outputs = job && Array.isArray(job.outputs) ? job.outputs : null
  if (!outputs) return job
  const built = typeof folder === 'string' && folder !== ''
  for (let i = 0; i < outputs.length; i++) {
    const o = outputs[i]
    if (!o || typeof o !== 'object') continue
    if (o.id === undefined) o.id = `${job.id}:${i}`
    if (o.path === undefined && built && typeof o.name === 'string') o.path = `${folder}/${job.id}/${i}-${o.name}`
  }
  return job
}
export function withWholeOutputs(jobs, folder) {
  if (Array.isArray(jobs)) for (const job of jobs) wholeOutputs(job, folder)
  return jobs
}

// The held list brought up to date with the jobs changed since and the
// order of all; null when an id is in neither.
export function mergeJobs(held, changed, order) {
  if (!Array.isArray(held) || !Array.isArray(changed) || !Array.isArray(order)) return null
  const byId = new Map()
  for (const job of held) byId.set(job?.id, job)
  for (const job of changed) if (job && typeof job === 'object') byId.set(job.id, job)
  const list = new Array(order.length)
  for (let i = 0; i < order.length; i++) {
    const job = byId.get(order[i])
    if (!job) return null
    list[i] = job
  }
  return list
}
function sameRecord(a, b) {
  const keys = Object.keys(b)
  if (keys.length !== Object.keys(a).length) return false
  for (const key of keys) {
    const x = a[key]
    const y = b[key]
    if (x === y) continue
    if (x === null || y === null || typeof x !== 'object' || typeof y !== 'object') return false
    if (key === 'request' || key === 'workflow') continue
    if (JSON.stringify(x) !== JSON.stringify(y)) return false
  }
  return true
}

// The records the back end could not read, each named as it gives it (a
// job by its id alone), with why after it: the rest of the studio is shown.
export function unreadableRecords(snapshot) {
  const out = []
  const records = Array.isArray(snapshot?.record_errors) ? snapshot.record_errors : []
  for (const r of records) {
    if (r && typeof r === 'object') out.push({ key: `${r.kind}:${r.id}`, title: String(r.title ?? ''), id: String(r.id ?? ''), error: String(r.error ?? '') })
  }
  const jobs = Array.isArray(snapshot?.job_errors) ? snapshot.job_errors : []
  for (const j of jobs) {
    if (j && typeof j === 'object') out.push({ key: `job:${j.id}`, title: '无法读取的任务', id: String(j.id ?? ''), error: String(j.error ?? '') })
  }
  return out
}
