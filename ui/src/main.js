import { createApp } from 'vue'
import {
  ElAlert, ElButton, ElConfigProvider, ElEmpty, ElIcon, ElInput, ElProgress, ElRadio, ElSelect, ElSkeleton,
  ElTable, ElTag, ElTooltip,
} from 'element-plus'
import 'element-plus/dist/index.css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './styles.css'
import App from './App.vue'

const app = createApp(App)
// Only a family's head registers its members: ElRadio brings the radio group
// and button, ElSelect its options, ElTable its columns. Their own exports
// install nothing.
for (const component of [
  ElAlert, ElButton, ElConfigProvider, ElEmpty, ElIcon, ElInput, ElProgress, ElRadio, ElSelect, ElSkeleton,
  ElTable, ElTag, ElTooltip,
]) {
  app.use(component)
}
app.mount('#app')
