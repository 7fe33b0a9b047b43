// The snapshot's engines as the pages show them.

// One engine of the snapshot: its active runtime and its process, each an
// object or null (the page's own start marks `running` true).
export function engineState(engines, kind) {
  const e = engines?.[kind] || {}
  const runtime = e.installed && typeof e.installed === 'object' ? e.installed : null
  return {
    installed: Boolean(e.installed),
    running: Boolean(e.running),
    starting: Boolean(e.starting),
    version: runtime?.version || '',
    versions: Array.isArray(e.versions) ? e.versions : [],
    model: e.running?.info?.model_id || e.model || '',
    // The context the engine runs with, and what the model was trained for.
    context: Number(e.running?.info?.context) || 0,
    trainedContext: Number(e.running?.info?.trained_context) || 0,
  }
}

// What the model page says of the running engine: its context as the
// engine runs it, which a model trained for less caps below the choice.
export function llamaContextText(llama, chosen) {
  if (!llama.running || !llama.context) return ''
  const capped = chosen && llama.context < Number(chosen) ? `（所选 ${chosen} 超出模型支持的上下文）` : ''
  return ` · 上下文 ${llama.context}${capped}`
}
