// Local work the platform worker holds back while it shares the machine.

// The key the back end files each held-back action's refusal under: the
// action, and the argument that selects it where one does.
export function localWorkKey(action, args) {
  const chosen = args?.kind ?? args?.id ?? args?.role
  return typeof chosen === 'string' && chosen ? `${action}:${chosen}` : action
}
