// Shown only when the program was built without the front end's output.
const status = document.getElementById('status');
window.__TESSARIX__.invoke('get_agent_status')
  .then(() => { status.textContent = '已连接'; })
  .catch((e) => { status.textContent = String(e); });
