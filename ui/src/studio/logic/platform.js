// Platform workflows: their cards, what installing one reuses, and the switches that claim them.

export function claimAllowed(workflow, readiness) {
  return Boolean(workflow?.platform && workflow.installed && readiness?.ready)
}
export function toggleClaim(list, slug, on) {
  const rest = (list || []).filter((s) => s !== slug)
  return on ? [...rest, slug] : rest
}

// A platform workflow is installed when the catalogue names the local
// workflow its install made and the studio still holds it; its readiness
// and run page are that local workflow's.
export function platformCard(item, workflows) {
  const id = typeof item?.installed_workflow_id === 'string' ? item.installed_workflow_id : ''
  const local = id ? (workflows || []).find((w) => w.id === id) : null
  return {
    ...item,
    platform: true,
    installed: Boolean(local),
    localId: local ? id : '',
    updateAvailable: Boolean(local && item?.update_available),
    media: local?.media,
  }
}

// What installing a platform workflow reuses from the library and what it
// still has to download, as the catalogue matched them (same SHA-256, else
// same file name of the same kind).
export function installPlan(item) {
  return (item?.models || []).map((m) => ({
    ...m, reuse: m.local_ready && (m.matched_by === 'sha256' || m.matched_by === 'name') ? m.matched_by : null,
  }))
}
// The models as the install command takes them: the catalogue's own
// fields, without what the catalogue or the dialog added.
export const installModels = (plan) => plan.map(({ reuse, local_ready, matched_by, ...m }) => m)
